#pragma once

#include "Tavrel/library/Library.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/store/AssistantStore.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// A benchmark's own home: the XDG data and configuration folders under one
// temporary folder, the standard preferences started afresh there, and what
// a store built over that home needs (made on the first call of environment(),
// so that a home without a store holds no object of the application's).
// Construct it before anything that reads the standard preferences or the XDG
// folders.
class BenchHome {
public:
    // `preferences` is written over the fresh standard preferences (empty:
    // left as a first launch would find them).
    explicit BenchHome(const QJsonObject &preferences = {},
                       ModelAvailability::Status availability = ModelAvailability::Status::available);

    // The preferences of an install whose first-launch steps are all done,
    // so that no migration runs inside what is measured.
    static QJsonObject settledPreferences();

    QString filePath(const QString &name) const { return m_root.filePath(name); }
    QString folder() const;

    // No engine has credentials unless `credentials` says so.
    AssistantStore::Environment environment(std::function<bool(AIEngine)> credentials = {});

    void writeLibrary(const Library &library) const;

private:
    QTemporaryDir m_root;
    ModelAvailability::Status m_status;
    std::unique_ptr<ScriptedModelAvailability> m_availability;
    std::unique_ptr<TavrelWakeLock> m_wakeLock;
};
