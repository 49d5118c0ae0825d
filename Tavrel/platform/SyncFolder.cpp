/*
 * Turns the folder the user picked into a ready container folder, in two stages. lookup() gathers
 * what it needs at once, and the call it returns does the file system work through prepare()
 * wherever it is run. The preference variant fixes the path when the lookup is taken, while the
 * temporary one shares its state and reads the path when the lookup runs. Both store a new choice
 * before they emit changed().
 */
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

SyncFolder::Lookup SyncFolder::lookup() const
{
    // The path is read now and copied into the call, which captures no `this`: a later choose()
    // does not alter it.
    return [path = chosen()]() -> std::optional<QString> {
        if (!path)
            return std::nullopt;
        return prepare(*path);
    };
}

QString SyncFolder::prepare(const QString &chosenPath)
{
    struct stat info {};
    // stat() follows symbolic links, so a link to a folder passes. The chosen folder itself is
    // never created here, only the one inside it.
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
    // An empty stored path counts as no choice, so choosing an empty string clears it.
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
    release();
}

std::optional<QString> TemporarySyncFolder::chosen() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->path;
}

SyncFolder::Lookup TemporarySyncFolder::lookup() const
{
    return [state = m_state]() -> std::optional<QString> {
        std::optional<QString> path;
        std::optional<QString> failure;
        {
            std::unique_lock lock(state->mutex);
            ++state->lookups;
            // Waiting gives up the mutex, so release(), choose() and failWith() can still run.
            // Failure and path are read afterwards and reflect changes made during the hold.
            state->released.wait(lock, [&] { return !state->held; });
            failure = state->failure;
            path = state->path;
        }
        // Checked before the path: a set failure throws even when no folder is chosen.
        if (failure)
            throw BridgeError(*failure);
        return path ? std::optional(prepare(*path)) : std::nullopt;
    };
}

void TemporarySyncFolder::choose(std::optional<QString> path)
{
    {
        // Unlocked before the signal, because a directly connected slot may call chosen(), which
        // takes this same non-recursive mutex.
        std::lock_guard lock(m_state->mutex);
        m_state->path = std::move(path);
    }
    Q_EMIT changed();
}

void TemporarySyncFolder::hold()
{
    std::lock_guard lock(m_state->mutex);
    m_state->held = true;
}

void TemporarySyncFolder::release()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->held = false;
    }
    m_state->released.notify_all();
}

int TemporarySyncFolder::lookups() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->lookups;
}

void TemporarySyncFolder::failWith(std::optional<QString> message)
{
    std::lock_guard lock(m_state->mutex);
    m_state->failure = std::move(message);
}
