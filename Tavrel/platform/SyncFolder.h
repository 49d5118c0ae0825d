#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>

class Preferences;

// The folder the user chose for the sync, kept in step between computers by
// the user's own file-sync tool. No folder chosen means no account. The
// container that the computers share is the folder "ZefraState" inside it.
class SyncFolder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The path the user chose, or nothing. Any thread.
    virtual std::optional<QString> chosen() const = 0;

    // The prepared "ZefraState" folder (created 0700 when missing), or
    // nothing when no folder is chosen. Throws BridgeError when the chosen
    // path is missing or not a folder, FileError when "ZefraState" cannot be
    // created. May block (a network mount): callers run it off the interface
    // thread. Any thread.
    virtual std::optional<QString> nativeFolder();
    // Stores `path` as the choice and announces the change. Main thread.
    virtual void choose(const QString &path) = 0;

Q_SIGNALS:
    // Another folder was chosen (or none): the account changed. Main thread.
    void changed();

protected:
    static QString prepare(const QString &chosenPath);
};

// The choice kept in the preference "cloudFolder" (a path).
class PreferenceSyncFolder : public SyncFolder {
    Q_OBJECT
public:
    explicit PreferenceSyncFolder(Preferences &preferences, QObject *parent = nullptr);

    std::optional<QString> chosen() const override;
    void choose(const QString &path) override;

private:
    Preferences &m_preferences;
};

// Test double: a folder set by the test, whose lookup can be held until
// released or made to fail.
class TemporarySyncFolder : public SyncFolder {
    Q_OBJECT
public:
    using SyncFolder::SyncFolder;
    // Releases a held lookup and waits until no lookup runs any more.
    ~TemporarySyncFolder() override;

    std::optional<QString> chosen() const override;
    std::optional<QString> nativeFolder() override;

    // Sets the chosen path (nothing: none) and announces the change.
    void choose(std::optional<QString> path);
    void choose(const QString &path) override { choose(std::optional<QString>(path)); }
    // Holds every lookup until release(); lookups() counts the lookups begun.
    void hold();
    void release();
    int lookups() const;
    // The next lookups throw BridgeError with this message (nothing: succeed).
    void failWith(std::optional<QString> message);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::optional<QString> m_path;
    std::optional<QString> m_failure;
    bool m_held = false;
    int m_lookups = 0;
    int m_active = 0;
};
