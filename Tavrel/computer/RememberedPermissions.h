#pragma once

#include "Tavrel/computer/RememberedPermission.h"

#include <QList>
#include <QObject>
#include <QString>

// The remembered approvals, kept in "permissions.json" of the data folder
// (session-only rules stay in memory). Main thread only; every change is
// written before it is published.
class RememberedPermissions : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maximumRules = 200;

    // `file` empty: "permissions.json" in DataPaths::dataFolder().
    explicit RememberedPermissions(QString file = {}, QObject *parent = nullptr);

    // The process-wide store, made on first use.
    static RememberedPermissions &shared();
    // Drops the process-wide store so the next shared() reloads from the
    // current data folder (tests change it).
    static void resetShared();

    const QList<RememberedPermission> &rules() const { return m_rules; }
    // Counts revocations and clearings since the store was made.
    quint64 revision() const { return m_revision; }
    QString file() const { return m_file; }

    // A stored rule with the same identifier, kind and provider.
    bool allows(const RememberedPermission &rule) const;
    // Throws FileError; nothing changes when the write fails.
    void grant(const RememberedPermission &rule, bool permanent = false);
    void revoke(const QString &id);
    void clear();

Q_SIGNALS:
    void rulesChanged();
    void revisionChanged();

private:
    void persist(const QList<RememberedPermission> &list);

    QString m_file;
    QList<RememberedPermission> m_rules;
    quint64 m_revision = 0;
    bool m_damaged = false;
};
