/*
 * Points the XDG folders into a temporary folder and hands out what a store needs to run there.
 * The constructor redirects the folders and resets the preferences; writeLibrary() then puts a
 * library in the same folder that environment() gives as storage.
 */
#include "bench/support/BenchHome.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"

#include <QFile>

BenchHome::BenchHome(const QJsonObject &preferences, ModelAvailability::Status status) : m_status(status)
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root.path() + QStringLiteral("/config")));
    // Must follow both qputenv calls, so that the fresh preferences see the temporary folders.
    Preferences::resetStandard();
    if (!preferences.isEmpty())
        Preferences::standard().update(preferences);
}

QJsonObject BenchHome::settledPreferences()
{
    return QJsonObject{{QStringLiteral("personalityVersion"), 4},
                       {QStringLiteral("interfaceVersion"), 4},
                       {QStringLiteral("appleGuardrailsVersion"), 1}};
}

QString BenchHome::folder() const
{
    return m_root.path() + QStringLiteral("/data/Zefra");
}

AssistantStore::Environment BenchHome::environment(std::function<bool(AIEngine)> credentials)
{
    // Made once: every later environment points to these same two objects, which this home owns,
    // so it must outlive their users.
    if (!m_availability) {
        m_availability = std::make_unique<ScriptedModelAvailability>(m_status);
        m_wakeLock = std::make_unique<TavrelWakeLock>(std::make_unique<RecordingSleepInhibitor>());
    }
    AssistantStore::Environment environment;
    environment.storageFolder = folder();
    environment.availability = m_availability.get();
    environment.wakeLock = m_wakeLock.get();
    // Calling an empty std::function throws, so the default is a real function that answers no.
    if (credentials)
        environment.credentials = std::move(credentials);
    else
        environment.credentials = [](AIEngine) { return false; };
    return environment;
}

void BenchHome::writeLibrary(const Library &library) const
{
    AtomicFile::ensureFolder(folder());
    AtomicFile::write(folder() + QStringLiteral("/library.json"), library.encode());
}
