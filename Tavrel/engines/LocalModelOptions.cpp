/*
 * Reads the permissive choice together with a version marker, so that a choice stored without the
 * marker does not count.
 */
#include "Tavrel/engines/LocalModelOptions.h"

#include "Tavrel/platform/Preferences.h"

namespace {

const QString versionKey = QStringLiteral("appleGuardrailsVersion");
const QString permissiveKey = QStringLiteral("permissive");

} // namespace

namespace LocalModelOptions {

bool sensitiveTransformations(const Preferences &preferences)
{
    // A missing marker reads as 0, so a stored true still gives false.
    if (preferences.intValue(versionKey, 0) < 1)
        return false;
    return preferences.boolValue(permissiveKey, false);
}

bool sensitiveTransformations()
{
    return sensitiveTransformations(Preferences::standard());
}

void applyGuardrailMarker(Preferences &preferences)
{
    // Later runs stop here and keep a choice made since the reset.
    if (preferences.intValue(versionKey, 0) >= 1)
        return;
    // One write, so another process never sees the marker without the reset.
    preferences.update(QJsonObject{{permissiveKey, false}, {versionKey, 1}});
}

} // namespace LocalModelOptions
