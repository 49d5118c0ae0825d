/*
 * Loads the remembered approvals once, answers lookups from memory and rewrites the whole file at
 * each change. grant(), revoke() and clear() first hand the new content to persist() and only then
 * replace m_rules and emit their signals, so an exception from the write leaves the rules in
 * memory as they were.
 */
#include "Tavrel/computer/RememberedPermissions.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerStoreFile.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/DataPaths.h"

#include <QJsonArray>

#include <memory>

namespace {

std::unique_ptr<RememberedPermissions> &sharedSlot()
{
    static std::unique_ptr<RememberedPermissions> instance;
    return instance;
}

} // namespace

RememberedPermissions::RememberedPermissions(QString file, QObject *parent)
    : QObject(parent),
      m_file(file.isEmpty() ? DataPaths::dataFolder() + QStringLiteral("/permissions.json") : std::move(file))
{
    const ComputerStoreFile::Loaded loaded = ComputerStoreFile::loadArray(m_file);
    m_damaged = loaded.damaged;
    if (!loaded.array)
        return;
    try {
        QList<RememberedPermission> rules = RecordJson::decodeList<RememberedPermission>(
            *loaded.array, QStringLiteral("permissions"), &RememberedPermission::fromJson);
        if (rules.size() > maximumRules)
            rules.resize(maximumRules);
        // Assigned only once the whole list is decoded: a DecodingError leaves the store empty and
        // marks the file as damaged.
        m_rules = std::move(rules);
    } catch (const DecodingError &) {
        m_damaged = true;
    }
}

RememberedPermissions &RememberedPermissions::shared()
{
    auto &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<RememberedPermissions>();
    return *slot;
}

void RememberedPermissions::resetShared()
{
    // References obtained from shared() dangle from here on.
    sharedSlot().reset();
}

bool RememberedPermissions::allows(const RememberedPermission &rule) const
{
    for (const RememberedPermission &stored : m_rules) {
        // Label, date and sessionOnly do not count, so a rule built just now matches one granted
        // earlier.
        if (stored.id == rule.id && stored.kind == rule.kind && stored.provider == rule.provider)
            return true;
    }
    return false;
}

void RememberedPermissions::grant(const RememberedPermission &rule, bool permanent)
{
    RememberedPermission copy = rule;
    copy.sessionOnly = !permanent;
    QList<RememberedPermission> list;
    for (const RememberedPermission &stored : m_rules) {
        // Granting a rule again replaces the old entry and moves it to the end, so an identifier
        // is not added twice.
        if (stored.id != copy.id)
            list.append(stored);
    }
    list.append(copy);
    // New rules stand at the end, so the overflow leaves from the front: with 201 entries the
    // first one goes.
    if (list.size() > maximumRules)
        list.remove(0, list.size() - maximumRules);
    persist(list);
    m_rules = std::move(list);
    Q_EMIT rulesChanged();
}

void RememberedPermissions::revoke(const QString &id)
{
    QList<RememberedPermission> list;
    for (const RememberedPermission &stored : m_rules) {
        if (stored.id != id)
            list.append(stored);
    }
    persist(list);
    // Raised even when no rule had this identifier; grant() does not touch it.
    ++m_revision;
    m_rules = std::move(list);
    Q_EMIT revisionChanged();
    Q_EMIT rulesChanged();
}

void RememberedPermissions::clear()
{
    persist({});
    ++m_revision;
    m_rules.clear();
    Q_EMIT revisionChanged();
    Q_EMIT rulesChanged();
}

void RememberedPermissions::persist(const QList<RememberedPermission> &list)
{
    // The damaged file is set aside before the first write replaces it. The flag falls only after
    // that, so an exception here leaves it set for the next attempt.
    if (m_damaged) {
        DamagedFile::moveAside(m_file);
        m_damaged = false;
    }
    QJsonArray array;
    for (const RememberedPermission &rule : list) {
        // An absent sessionOnly also differs from true, so such a rule is written.
        if (rule.sessionOnly != true)
            array.append(rule.toJson());
    }
    ComputerStoreFile::writeArray(m_file, array);
}
