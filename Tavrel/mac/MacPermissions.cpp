/*
 * Holds the current permission mode in memory and mirrors it to the preferences. The constructor
 * loads it, choose() decides whether a change needs the user's agreement, and store() is the one
 * place that changes it afterwards, saves it and notifies.
 */
#include "Tavrel/mac/MacPermissions.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/mac/MacTools.h"
#include "Tavrel/platform/Preferences.h"

#include <memory>

namespace {

const QString modeKey = QStringLiteral("macPermissionMode");

std::unique_ptr<MacPermissions> &sharedSlot()
{
    static std::unique_ptr<MacPermissions> instance;
    return instance;
}

} // namespace

MacPermissions::MacPermissions(Preferences *preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences ? preferences : &Preferences::standard())
{
    const std::optional<QString> stored = m_preferences->string(modeKey);
    if (stored) {
        if (const std::optional<MacPermissionMode> mode = MacPermissionMode::fromRawValue(*stored))
            m_mode = *mode;
    }
}

MacPermissions &MacPermissions::shared()
{
    auto &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<MacPermissions>();
    return *slot;
}

// Destroys the shared object, so references obtained earlier from shared() must not be used
// afterwards.
void MacPermissions::resetShared()
{
    sharedSlot().reset();
}

void MacPermissions::store(MacPermissionMode mode)
{
    // Compared before the assignment, or the signal would not fire. The preference is written even
    // when the mode is unchanged.
    const bool changed = m_mode != mode;
    m_mode = mode;
    m_preferences->set(modeKey, mode.rawValue());
    if (changed)
        Q_EMIT modeChanged();
}

QCoro::Task<void> MacPermissions::choose(MacPermissionMode mode)
{
    // Only a step up to fullAccess asks; lowering the mode or choosing fullAccess again is stored
    // at once.
    if (mode != MacPermissionMode::fullAccess || m_mode == MacPermissionMode::fullAccess) {
        store(mode);
        co_return;
    }
    const bool approved = co_await MacTools::approve(
        L("Activer « Tout autoriser » ?"),
        L("Tavrel pourra modifier les fichiers du dossier choisi, exécuter des commandes et agir dans vos applications "
          "sans confirmation. Les données consultées pourront être transmises au moteur choisi. Ce réglage s’applique "
          "uniquement à cet ordinateur."),
        std::nullopt, L("Activer"), std::nullopt);
    if (approved)
        store(MacPermissionMode::fullAccess);
}
