#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

class QThreadPool;

// The user's preferences: one JSON object file whose values keep their JSON
// types. The application and the scheduler process share it, so every write
// is a locked read-modify-write and every read notices a file that another
// process replaced (told by the kernel's notices on its folder where it can
// watch it, by the file's stamp otherwise). Safe to use from any thread.
class Preferences {
public:
    explicit Preferences(QString filePath);
    // Waits for the writes asked of updateInBackground().
    ~Preferences();
    Preferences(const Preferences &) = delete;
    Preferences &operator=(const Preferences &) = delete;

    // The process-wide preferences at $XDG_CONFIG_HOME/Zefra/preferences.json.
    static Preferences &standard();
    // Forgets the process-wide instance so the next standard() resolves the
    // XDG folders again (tests point them at temporary folders), once its
    // background writes are made.
    static void resetStandard();

    QString filePath() const { return m_path; }

    // Undefined when the key is absent.
    QJsonValue value(const QString &key) const;
    bool contains(const QString &key) const;
    // Typed reads: nothing when the key is absent or holds another JSON type.
    std::optional<bool> boolean(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> number(const QString &key) const;
    std::optional<QString> string(const QString &key) const;
    std::optional<QStringList> stringList(const QString &key) const;
    std::optional<QJsonObject> object(const QString &key) const;

    bool boolValue(const QString &key, bool fallback = false) const { return boolean(key).value_or(fallback); }
    qint64 intValue(const QString &key, qint64 fallback = 0) const { return integer(key).value_or(fallback); }
    double doubleValue(const QString &key, double fallback = 0) const { return number(key).value_or(fallback); }
    QString stringValue(const QString &key, const QString &fallback = {}) const
    {
        return string(key).value_or(fallback);
    }

    // Writes never throw: a preference that cannot be written stays in
    // memory for this process, and the result says whether the file took it.
    // A write waits for those asked of updateInBackground() before it, so
    // that the file ends with the last value asked.
    bool set(const QString &key, const QJsonValue &value);
    bool remove(const QString &key);
    bool update(const QJsonObject &changes, const QStringList &removals = {});
    // Shows `changes` to this process's readers at once, ahead of an update()
    // with them that another thread makes later (a write kept off the
    // interface thread). Each stays shown until an update writes its value.
    void expect(const QJsonObject &changes);
    // update(changes) on a worker of this object's own, for a thread that
    // must not wait for the disk: this process reads `changes` at once
    // (expect()), and the writes are made one at a time, in the order asked.
    void updateInBackground(const QJsonObject &changes);
    // Waits until every write asked of updateInBackground() so far is made
    // (before the process ends, so that the file holds them).
    void finishWrites();

    // Deletes the file (every preference returns to its default) and keeps
    // later writes of this process in memory only, so that what runs until
    // the process ends (window frames at quit) cannot bring the file back.
    // Returns whether the file is gone.
    bool eraseForReset();

    QJsonObject snapshot() const;
    // Increases whenever the values change, here or in another process.
    quint64 revision() const;

private:
    struct Stamp {
        qint64 device = -1, inode = -1, size = -1, mtimeNs = -1;
        bool operator==(const Stamp &) const = default;
    };
    struct Contents {
        QJsonObject values;
        bool unreadable = false;
    };
    Stamp stampOfFile() const;
    static bool isRacy(const Stamp &stamp);
    Contents readFile() const;
    void refreshLocked() const;
    void publishLocked(const QJsonObject &values, bool unreadable, const Stamp &stamp) const;
    void keepInMemory(const QJsonObject &changes, const QStringList &removals);
    bool write(const QJsonObject &changes, const QStringList &removals);

    QString m_path;
    // Guards the values below and is never held through a write, so readers
    // never wait for the disk; m_writeMutex keeps writers in turn.
    mutable QMutex m_mutex;
    QMutex m_writeMutex;
    mutable QJsonObject m_values;
    mutable Stamp m_stamp;
    mutable bool m_loaded = false;
    mutable bool m_unreadable = false;
    mutable bool m_racy = false;
    bool m_erased = false;
    mutable quint64 m_revision = 0;
    // Reads ask the kernel's notices of the folder whether the file changed
    // (see Preferences.cpp); m_mark is the notice count the values were read at.
    QByteArray m_folderName, m_fileName;
    mutable quint64 m_mark = 0;
    mutable bool m_marked = false;
    mutable bool m_linked = false;
    // Values expect()ed and not yet written: laid over what the file holds.
    QJsonObject m_expected;
    // The one thread of updateInBackground(), made at its first use, and
    // how many of its writes are not made yet.
    QMutex m_writerMutex;
    std::unique_ptr<QThreadPool> m_writer;
    std::atomic<int> m_backgroundWrites{0};
};
