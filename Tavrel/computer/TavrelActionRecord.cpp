/*
 * Gives journal entries their localized wording and converts them to and from JSON objects. The
 * three title methods compare stored strings with the values they know, and each has a fallback,
 * so an entry holding an unexpected value still shows some text. fromJson and toJson share one set
 * of key names, so a key renamed in one must be renamed in the other, and entries already written
 * keep the old name.
 */
#include "Tavrel/computer/TavrelActionRecord.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerAction.h"

using namespace RecordJson;

QString TavrelActionRecord::title() const
{
    const std::optional<ComputerAction> known = ComputerAction::fromRawValue(action);
    return known ? known->historyTitle() : action;
}

QString TavrelActionRecord::statusTitle() const
{
    if (status == QLatin1String("success"))
        return L("Effectuée");
    if (status == QLatin1String("cancelled"))
        return L("Refusée ou annulée");
    if (status == QLatin1String("failure"))
        return L("Échec");
    // Must stay ahead of the plain "interrupted" test, which would otherwise match first: a count
    // of 3 is shown in the text, while an unset count or 0 falls through to the shorter wording.
    if (status == QLatin1String("interrupted") && endedProcesses && *endedProcesses > 0)
        return L("Interrompue · processus restants arrêtés : %d", *endedProcesses);
    if (status == QLatin1String("interrupted"))
        return L("Interrompue");
    // Reached by the default "running" and also by any status not listed above.
    return L("En cours");
}

QString TavrelActionRecord::authorizationTitle() const
{
    if (authorization == QLatin1String("fullAccess"))
        return L("Tout autoriser");
    if (authorization == QLatin1String("readOnly"))
        return L("Lecture seule");
    if (authorization == QLatin1String("remembered"))
        return L("Autorisation mémorisée");
    if (authorization == QLatin1String("session"))
        return L("Autorisation de cette session");
    if (authorization == QLatin1String("once"))
        return L("Confirmation ponctuelle");
    if (authorization == QLatin1String("home"))
        return L("Confirmation Maison");
    if (authorization == QLatin1String("automatic"))
        return L("Lecture des applications autorisée");
    // Covers the default "none" as well as any unlisted value.
    return L("Aucune autorisation accordée");
}

// A stored process count of 3 is kept, while 0, 2.5 or 1000001 leaves the field unset. The range
// is tested before the conversion to int, because converting a double that does not fit is
// undefined.
TavrelActionRecord TavrelActionRecord::fromJson(const QJsonObject &object)
{
    TavrelActionRecord record;
    record.id = requireUuid(object, QStringLiteral("id"));
    record.started = requireNumber(object, QStringLiteral("started"));
    record.finished = optionalNumber(object, QStringLiteral("finished"));
    record.action = requireString(object, QStringLiteral("action"));
    record.provider = requireString(object, QStringLiteral("provider"));
    record.target = requireString(object, QStringLiteral("target"));
    record.authorization = requireString(object, QStringLiteral("authorization"));
    record.status = requireString(object, QStringLiteral("status"));
    // Out of range counts as absent.
    if (const std::optional<double> ended = optionalNumber(object, QStringLiteral("endedProcesses"));
        ended && *ended >= 1 && *ended <= 1'000'000 && *ended == double(int(*ended)))
        record.endedProcesses = int(*ended);
    return record;
}

QJsonObject TavrelActionRecord::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), uuidText(id)}, {QStringLiteral("started"), started},
                       {QStringLiteral("action"), action},   {QStringLiteral("provider"), provider},
                       {QStringLiteral("target"), target},   {QStringLiteral("authorization"), authorization},
                       {QStringLiteral("status"), status}};
    put(object, QStringLiteral("finished"), finished);
    // The key is left out when there is no count, and fromJson then leaves the field unset.
    if (endedProcesses)
        object.insert(QStringLiteral("endedProcesses"), *endedProcesses);
    return object;
}
