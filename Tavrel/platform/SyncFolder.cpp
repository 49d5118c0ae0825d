#include "Tavrel/platform/SyncFolder.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/Preferences.h"

#include <QFile>

#include <sys/stat.h>

namespace {

const QString preferenceKey = QStringLiteral("cloudFolder");

} // namespace

std::optional<QString> SyncFolder::nativeFolder()
{
    const auto path = chosen();
    if (!path)
        return std::nullopt;
    return prepare(*path);
}

QString SyncFolder::prepare(const QString &chosenPath)
{
    struct stat info {};
    if (chosenPath.isEmpty() || ::stat(QFile::encodeName(chosenPath).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw BridgeError(L("Le dossier de synchronisation n’est pas disponible. Vérifiez qu’il existe et qu’il est "
                            "accessible, puis réessayez."));
    const QString folder = chosenPath + QStringLiteral("/ZefraState");
    AtomicFile::ensureFolder(folder, 0700);
    return folder;
}

PreferenceSyncFolder::PreferenceSyncFolder(Preferences &preferences, QObject *parent)
    : SyncFolder(parent), m_preferences(preferences)
{}

std::optional<QString> PreferenceSyncFolder::chosen() const
{
    const auto path = m_preferences.string(preferenceKey);
    if (!path || path->isEmpty())
        return std::nullopt;
    return path;
}

void PreferenceSyncFolder::choose(const QString &path)
{
    m_preferences.set(preferenceKey, path);
    Q_EMIT changed();
}

TemporarySyncFolder::~TemporarySyncFolder()
{
    std::unique_lock lock(m_mutex);
    m_held = false;
    m_released.notify_all();
    m_released.wait(lock, [this] { return m_active == 0; });
}

std::optional<QString> TemporarySyncFolder::chosen() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

std::optional<QString> TemporarySyncFolder::nativeFolder()
{
    std::optional<QString> path;
    std::optional<QString> failure;
    {
        std::unique_lock lock(m_mutex);
        ++m_lookups;
        ++m_active;
        m_released.wait(lock, [this] { return !m_held; });
        failure = m_failure;
        path = m_path;
    }
    // Counted as running until here, so that the destructor waits for it.
    const auto finish = [this] {
        std::lock_guard lock(m_mutex);
        --m_active;
        m_released.notify_all();
    };
    try {
        if (failure)
            throw BridgeError(*failure);
        std::optional<QString> prepared = path ? std::optional(prepare(*path)) : std::nullopt;
        finish();
        return prepared;
    } catch (...) {
        finish();
        throw;
    }
}

void TemporarySyncFolder::choose(std::optional<QString> path)
{
    {
        std::lock_guard lock(m_mutex);
        m_path = std::move(path);
    }
    Q_EMIT changed();
}

void TemporarySyncFolder::hold()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void TemporarySyncFolder::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_released.notify_all();
}

int TemporarySyncFolder::lookups() const
{
    std::lock_guard lock(m_mutex);
    return m_lookups;
}

void TemporarySyncFolder::failWith(std::optional<QString> message)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
}
