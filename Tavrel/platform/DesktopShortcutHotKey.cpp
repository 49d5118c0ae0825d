/*
 * Takes the key stored in the desktop's own shortcut as the truth: grab() reads it back through
 * the writer and holds the key only when a shortcut already exists, moving it to the new key if
 * they differ. Creating one is left to addDesktopShortcut(), which does not mark the key as held,
 * so grab() has to run again afterwards before isGrabbed() turns true.
 */
#include "Tavrel/platform/DesktopShortcutHotKey.h"

DesktopShortcutHotKey::DesktopShortcutHotKey(std::unique_ptr<DesktopShortcut> shortcut, QString name, QString command,
                                             QObject *parent)
    : GlobalHotKey(parent), m_shortcut(std::move(shortcut)), m_name(std::move(name)), m_command(std::move(command))
{}

GlobalHotKey::Outcome DesktopShortcutHotKey::grab(const QKeySequence &key)
{
    // Cleared first so that both early returns below leave the key not held, even after an earlier
    // grab succeeded.
    m_grabbed = false;
    if (!addsDesktopShortcut())
        return Outcome::needsDesktopShortcut;
    const QKeySequence current = m_shortcut->key();
    if (current.isEmpty())
        return Outcome::needsDesktopShortcut;
    // Ours already: it follows the key chosen here.
    if (current != key)
        m_shortcut->set(m_name, m_command, key);
    m_grabbed = true;
    return Outcome::grabbed;
}

bool DesktopShortcutHotKey::addsDesktopShortcut() const
{
    return m_shortcut && m_shortcut->available();
}

void DesktopShortcutHotKey::addDesktopShortcut(const QKeySequence &key)
{
    if (addsDesktopShortcut())
        m_shortcut->set(m_name, m_command, key);
}

void DesktopShortcutHotKey::removeDesktopShortcut()
{
    m_grabbed = false;
    if (addsDesktopShortcut() && !m_shortcut->key().isEmpty())
        m_shortcut->remove();
}

QCoro::Task<void> DesktopShortcutHotKey::desktopShortcutWritten()
{
    if (m_shortcut) {
        QCoro::Task<void> written = m_shortcut->written();
        co_await std::move(written);
    }
}
