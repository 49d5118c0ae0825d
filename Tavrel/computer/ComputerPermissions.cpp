/*
 * Holds the current permission mode, loads it from the preferences at construction and writes it
 * back on each accepted choice. Every choice ends in store(), which updates the member, then the
 * preference, then signals a real change. Only the move up to fullAccess waits for the user's
 * approval first.
 */
#include "Tavrel/computer/ComputerPermissions.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/platform/Preferences.h"

#include <memory>

namespace {

const QString modeKey = QStringLiteral("macPermissionMode");

std::unique_ptr<ComputerPermissions> &sharedSlot()
{
    static std::unique_ptr<ComputerPermissions> instance;
    return instance;
}

} // namespace

ComputerPermissions::ComputerPermissions(Preferences *preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences ? preferences : &Preferences::standard())
{
    const std::optional<QString> stored = m_preferences->string(modeKey);
    // With no stored value, or one that fromRawValue() rejects, m_mode keeps its initial value.
    if (stored) {
        if (const std::optional<ComputerPermissionMode> mode = ComputerPermissionMode::fromRawValue(*stored))
            m_mode = *mode;
    }
}

ComputerPermissions &ComputerPermissions::shared()
{
    auto &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<ComputerPermissions>();
    return *slot;
}

void ComputerPermissions::resetShared()
{
    // References obtained from shared() dangle after this; the next shared() call builds a new
    // object, which reads the stored mode again.
    sharedSlot().reset();
}

void ComputerPermissions::store(ComputerPermissionMode mode)
{
    // Compared before the assignment, which would otherwise hide the difference.
    const bool changed = m_mode != mode;
    m_mode = mode;
    m_preferences->set(modeKey, mode.rawValue());
    if (changed)
        Q_EMIT modeChanged();
}

QCoro::Task<void> ComputerPermissions::choose(ComputerPermissionMode mode)
{
    // Lowering the mode, or choosing fullAccess again, needs no question.
    if (mode != ComputerPermissionMode::fullAccess || m_mode == ComputerPermissionMode::fullAccess) {
        store(mode);
        co_return;
    }
    const bool approved = co_await ComputerTools::approve(
        L("Activer « Tout autoriser » ?"),
        L("Tavrel pourra modifier les fichiers du dossier choisi, exécuter des commandes et agir dans vos applications "
          "sans confirmation. Les données consultées pourront être transmises au moteur choisi. Ce réglage s’applique "
          "uniquement à cet ordinateur."),
        std::nullopt, L("Activer"), std::nullopt);
    // A refusal leaves both the mode and the preference as they were.
    if (approved)
        store(ComputerPermissionMode::fullAccess);
}
