#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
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
    std::optional<QString> nativeFolder() { return lookup()(); }
    // nativeFolder() as a call that holds all it reads: a worker may still
    // run it after this object is gone. Taken on the main thread.
    using Lookup = std::function<std::optional<QString>()>;
    virtual Lookup lookup() const;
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
    // Releases held lookups; they end on their own.
    ~TemporarySyncFolder() override;

    std::optional<QString> chosen() const override;
    Lookup lookup() const override;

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
    // Shared with the lookups under way.
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        std::optional<QString> path;
        std::optional<QString> failure;
        bool held = false;
        int lookups = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
