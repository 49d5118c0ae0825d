#pragma once

#include "Tavrel/computer/ComputerAction.h"
#include "Tavrel/computer/TavrelActionRecord.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

// The journal of every action carried out on this computer, mirrored to
// "actions.json" in the data folder (the last 1,000 entries). Main thread only;
// the executor is its only writer, the history page its only reader.
class TavrelActionHistory : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maximumRecords = 1000;

    // `file` empty: "actions.json" in DataPaths::dataFolder(). Never fails:
    // an unreadable or damaged file gives an empty journal (and is kept
    // aside at the first write).
    explicit TavrelActionHistory(QString file = {}, QObject *parent = nullptr);

    static TavrelActionHistory &shared();
    // Drops the process-wide journal so the next shared() reloads (tests).
    static void resetShared();

    const QList<TavrelActionRecord> &records() const { return m_records; }
    // The message of the last failed write; cleared by the next good one.
    const std::optional<QString> &error() const { return m_error; }
    QString file() const { return m_file; }

    QUuid begin(ComputerAction action, const QString &provider, const QString &target);
    void finish(const QUuid &id, const QString &status, const QString &authorization,
                std::optional<int> endedProcesses = std::nullopt);

    // The privacy-reduced target of an action: a file name, a host, an
    // application or home action name; never content.
    static QString target(ComputerAction action, const QJsonObject &args);

Q_SIGNALS:
    void recordsChanged();
    void errorChanged();

private:
    void persist();

    QString m_file;
    QList<TavrelActionRecord> m_records;
    std::optional<QString> m_error;
    bool m_damaged = false;
};
