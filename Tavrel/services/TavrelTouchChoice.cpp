/*
 * Keeps one text entry in the standard preferences and decides from it, together with the caller's
 * word on touch capability, whether large controls apply.
 */
#include "Tavrel/services/TavrelTouchChoice.h"

#include "Tavrel/platform/Preferences.h"

TavrelTouchChoice &TavrelTouchChoice::shared()
{
    static TavrelTouchChoice choice;
    return choice;
}

const QString &TavrelTouchChoice::preferenceKey()
{
    static const QString key = QStringLiteral("touchLayout");
    return key;
}

QString TavrelTouchChoice::preference() const
{
    const Preferences &preferences = Preferences::standard();
    if (!preferences.contains(preferenceKey()))
        return QStringLiteral("automatic");
    // A value of another type is no choice of ours: compact.
    return preferences.stringValue(preferenceKey());
}

void TavrelTouchChoice::setPreference(const QString &value)
{
    // While the key is absent preference() answers "automatic", so choosing "automatic" then
    // writes nothing and emits nothing.
    if (value == preference())
        return;
    Preferences::standard().set(preferenceKey(), value);
    Q_EMIT changed();
}

bool TavrelTouchChoice::enabled(const QString &preference, bool capable)
{
    if (preference == QLatin1String("always"))
        return true;
    return preference == QLatin1String("automatic") && capable;
}
