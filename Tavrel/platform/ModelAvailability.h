#pragma once

#include <QObject>

// Whether the on-device ("localModel") engine can answer now. Implementations
// answer from a cache and find out in the background, so a view or a send
// check never waits on the model server.
class ModelAvailability : public QObject {
    Q_OBJECT
public:
    enum class Status {
        checking, // no answer yet
        available,
        notEligible, // no usable local model server is configured
        notLocal,    // the configured server is not on this computer: refused
        notEnabled,  // the server is configured but switched off
        notReady,    // the server is still loading its model
        unavailable, // any other reason (unreachable, unexpected reply)
        needsKey,      // the server asks for an API key, which is never sent
        severalModels, // the server is a router serving several models
    };

    using QObject::QObject;

    // The last known status; never blocks.
    virtual Status status() const = 0;
    // Starts a new check unless one is under way; statusChanged() follows
    // when the answer differs from the cached one.
    virtual void refresh() = 0;
    // Whether a check is under way; checkFinished() follows its end.
    virtual bool probing() const { return false; }

    bool isAvailable() const { return status() == Status::available; }

    // The process-wide availability of the local model server.
    static ModelAvailability &system();
    // Tests put a double in place of the system one (nullptr restores it).
    static void setSystemForTesting(ModelAvailability *availability);

Q_SIGNALS:
    void statusChanged();
    // Every check's end, whether or not the status changed (after
    // statusChanged() when it did).
    void checkFinished();
};
