/*
 * Describes a home action as a line of text, recognises it again from such text, and converts it
 * to and from JSON. matches() compares with what reference() builds, so a change to that format
 * also changes which texts are accepted.
 */
#include "Tavrel/home/HomeAction.h"

#include "Tavrel/library/RecordJson.h"

QString HomeAction::reference() const
{
    const QString kind = shortcut ? QStringLiteral("HomeKit via Shortcuts") : QStringLiteral("Home Assistant");
    return RecordJson::uuidText(id) + QStringLiteral(": ") + name + QStringLiteral(" [") + kind + QStringLiteral("]");
}

bool HomeAction::matches(const QString &text) const
{
    // Plain case folding only: no trimming, accents or locale rules.
    if (text.compare(RecordJson::uuidText(id), Qt::CaseInsensitive) == 0)
        return true;
    // The bare name is case-sensitive, unlike the two other forms: for "Lamp", "LAMP" fails, but
    // the full reference written with "LAMP" matches.
    if (text == name)
        return true;
    return text.compare(reference(), Qt::CaseInsensitive) == 0;
}

bool HomeAction::sameTarget(const HomeAction &other) const
{
    // Two absent values are equal, but an absent one differs from an empty string.
    return shortcut == other.shortcut && entity == other.entity && service == other.service;
}

HomeAction HomeAction::fromJson(const QJsonObject &object)
{
    HomeAction action;
    action.id = RecordJson::requireUuid(object, QStringLiteral("id"));
    action.name = RecordJson::requireString(object, QStringLiteral("name"));
    action.shortcut = RecordJson::optionalString(object, QStringLiteral("shortcut"));
    action.entity = RecordJson::optionalString(object, QStringLiteral("entity"));
    action.service = RecordJson::optionalString(object, QStringLiteral("service"));
    return action;
}

QJsonObject HomeAction::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), RecordJson::uuidText(id)}, {QStringLiteral("name"), name}};
    // Absent values leave no key at all, rather than a null.
    if (shortcut)
        object.insert(QStringLiteral("shortcut"), *shortcut);
    if (entity)
        object.insert(QStringLiteral("entity"), *entity);
    if (service)
        object.insert(QStringLiteral("service"), *service);
    return object;
}
