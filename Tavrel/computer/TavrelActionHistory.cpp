/*
 * Keeps a capped log of computer actions, oldest first, and saves it after each change. begin()
 * appends a record and returns its identifier, which finish() needs to find the record again and
 * fill in the outcome. Both change the list in memory and announce it before calling persist(). A
 * failed save does not reach the caller: it becomes a message in m_error, and the records stay in
 * memory. target() reduces an action's arguments to a short text.
 */
#include "Tavrel/computer/TavrelActionHistory.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerStoreFile.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/TextUnits.h"

#include <QJsonArray>
#include <QUrl>

#include <exception>
#include <memory>

namespace {

std::unique_ptr<TavrelActionHistory> &sharedSlot()
{
    static std::unique_ptr<TavrelActionHistory> instance;
    return instance;
}

std::optional<QString> textArgument(const QJsonObject &args, const QString &key)
{
    // A missing key gives an undefined value, which is not a string either, so both cases return
    // nothing.
    const QJsonValue value = args.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QString lastComponent(const QString &path)
{
    QString trimmed = path;
    // Trailing slashes go first, or "/home/docs/" would give an empty name instead of "docs".
    // Stopping at one character keeps "/" itself, and "//" becomes "/".
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    // Without a slash lastIndexOf() returns -1, so the cut starts at 0 and keeps the whole text.
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

TavrelActionHistory::TavrelActionHistory(QString file, QObject *parent)
    : QObject(parent),
      m_file(file.isEmpty() ? DataPaths::dataFolder() + QStringLiteral("/actions.json") : std::move(file))
{
    const ComputerStoreFile::Loaded loaded = ComputerStoreFile::loadArray(m_file);
    m_damaged = loaded.damaged;
    if (!loaded.array)
        return;
    try {
        QList<TavrelActionRecord> records = RecordJson::decodeList<TavrelActionRecord>(
            *loaded.array, QStringLiteral("actions"), &TavrelActionRecord::fromJson);
        // The newest records stand at the end, so a list that is too long loses its first ones.
        if (records.size() > maximumRecords)
            records.remove(0, records.size() - maximumRecords);
        // Still running when the application ended: it will never finish.
        for (TavrelActionRecord &record : records) {
            if (record.status == QLatin1String("running"))
                record.status = QStringLiteral("interrupted");
        }
        // The "interrupted" statuses exist only in memory until the next persist() writes them.
        m_records = std::move(records);
    } catch (const DecodingError &) {
        m_damaged = true;
    }
}

TavrelActionHistory &TavrelActionHistory::shared()
{
    auto &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<TavrelActionHistory>();
    return *slot;
}

void TavrelActionHistory::resetShared()
{
    sharedSlot().reset();
}

QUuid TavrelActionHistory::begin(ComputerAction action, const QString &provider, const QString &target)
{
    TavrelActionRecord record;
    record.started = RecordDate::now();
    record.action = action.rawValue();
    record.provider = provider;
    record.target = target;
    m_records.append(record);
    // The cap ignores the status, so a record can be dropped while its action is still running.
    if (m_records.size() > maximumRecords)
        m_records.remove(0, m_records.size() - maximumRecords);
    Q_EMIT recordsChanged();
    persist();
    return record.id;
}

void TavrelActionHistory::finish(const QUuid &id, const QString &status, const QString &authorization,
                                 std::optional<int> endedProcesses)
{
    for (TavrelActionRecord &record : m_records) {
        // An identifier whose record has left the list matches nothing; finish() then changes
        // nothing and emits no signal.
        if (record.id != id)
            continue;
        record.finished = RecordDate::now();
        record.status = status;
        record.authorization = authorization;
        record.endedProcesses = endedProcesses;
        Q_EMIT recordsChanged();
        persist();
        return;
    }
}

void TavrelActionHistory::persist()
{
    // Remembered so that errorChanged is emitted only when the message changes: two failures in a
    // row announce it once, and the next success announces that it is gone.
    const std::optional<QString> before = m_error;
    try {
        // Inside the try, so a failure to set the damaged file aside is reported like a failed
        // write. The new file is then not written, and the flag stays set for the next persist().
        if (m_damaged) {
            DamagedFile::moveAside(m_file);
            m_damaged = false;
        }
        ComputerStoreFile::writeArray(m_file, RecordJson::encodeList(m_records, [](const TavrelActionRecord &record) {
                                     return record.toJson();
                                 }));
        m_error.reset();
    } catch (const std::exception &) {
        m_error = L("L’historique des actions n’a pas pu être enregistré.");
    }
    if (m_error != before)
        Q_EMIT errorChanged();
}

QString TavrelActionHistory::target(ComputerAction action, const QJsonObject &args)
{
    switch (action) {
    case ComputerAction::listFiles:
    case ComputerAction::readFile:
    case ComputerAction::writeFile: {
        const std::optional<QString> path = textArgument(args, QStringLiteral("path"));
        // Only the last part of the path is returned, without its folders.
        return path ? lastComponent(*path) : QString();
    }
    case ComputerAction::openApp:
    case ComputerAction::inspectApp: {
        // The presence of "bundleID" decides, not its type: if it is there but is no string, the
        // result is empty and "name" is not tried.
        const QString key =
            args.contains(QStringLiteral("bundleID")) ? QStringLiteral("bundleID") : QStringLiteral("name");
        const std::optional<QString> value = textArgument(args, key);
        return value ? TextUnits::graphemePrefix(*value, 150) : QString();
    }
    case ComputerAction::openURL: {
        const std::optional<QString> text = textArgument(args, QStringLiteral("url"));
        if (!text)
            return {};
        const QUrl url(*text, QUrl::StrictMode);
        // Only the host is returned, so the path and query of the address stay out of the text. An
        // address that strict parsing rejects gives an empty text.
        return url.isValid() ? url.host() : QString();
    }
    case ComputerAction::homeAction: {
        const std::optional<QString> name = textArgument(args, QStringLiteral("name"));
        return name ? TextUnits::graphemePrefix(*name, 150) : QString();
    }
    default:
        // The remaining actions have no target text, whatever their arguments.
        return {};
    }
}
