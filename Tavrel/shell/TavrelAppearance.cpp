/*
 * Gathers the stored preferences and the desktop's settings into one State and signals when it
 * differs from the last one seen. Every trigger, whether a setter, the desktop's signal or the
 * file watcher, ends in refresh(), which reads all four values afresh and compares. The getters
 * read their sources directly, so m_last serves only to detect change.
 */
#include "Tavrel/shell/TavrelAppearance.h"

#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/DesktopAppearance.h"
#include "Tavrel/platform/Preferences.h"

#include <QCoreApplication>
#include <QFileInfo>

TavrelAppearance &TavrelAppearance::shared()
{
    // Allocated and never deleted, so no destructor runs during static teardown at exit.
    static TavrelAppearance *instance = new TavrelAppearance();
    return *instance;
}

TavrelAppearance::TavrelAppearance()
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { refresh(); });
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { refresh(); });
    // The desktop is resolved on first use, so a test can hand in its own
    // before the portal is ever asked.
}

const QString &TavrelAppearance::pointerEffectKey()
{
    static const QString key = QStringLiteral("pointerEffect");
    return key;
}

DesktopAppearance *TavrelAppearance::desktop() const
{
    // Without a QCoreApplication the choice is put off, not recorded, so a later call can still
    // pick the system desktop. The cast below is needed because const getters can be the first to
    // arrive here.
    if (!m_desktopChosen && QCoreApplication::instance()) {
        auto *self = const_cast<TavrelAppearance *>(this);
        self->setDesktop(&DesktopAppearance::system());
    }
    return m_desktop.data();
}

void TavrelAppearance::setDesktop(DesktopAppearance *desktop)
{
    if (m_desktop)
        disconnect(m_desktop, nullptr, this, nullptr);
    m_desktop = desktop;
    // Must be set before refresh(): that reads through desktop(), which would otherwise see no
    // choice made and call setDesktop() again without end.
    m_desktopChosen = true;
    if (desktop)
        connect(desktop, &DesktopAppearance::changed, this, &TavrelAppearance::refresh);
    refresh();
}

void TavrelAppearance::setFallbackScheme(TavrelColorScheme scheme)
{
    m_fallback = scheme;
    refresh();
}

TavrelAppearanceChoice TavrelAppearance::choice() const
{
    return TavrelAppearanceChoice::stored();
}

void TavrelAppearance::setChoice(TavrelAppearanceChoice choice)
{
    Preferences::standard().set(TavrelAppearanceChoice::preferenceKey(), choice.rawValue());
    refresh();
}

TavrelColorScheme TavrelAppearance::systemScheme() const
{
    if (const DesktopAppearance *source = desktop()) {
        switch (source->colorScheme()) {
        case DesktopColorScheme::dark:
            return TavrelColorScheme::dark;
        case DesktopColorScheme::light:
            return TavrelColorScheme::light;
        case DesktopColorScheme::noPreference:
            break;
        }
    }
    return m_fallback;
}

TavrelColorScheme TavrelAppearance::scheme() const
{
    return choice().resolve(systemScheme());
}

bool TavrelAppearance::pointerEffect() const
{
    return Preferences::standard().boolValue(pointerEffectKey(), true);
}

void TavrelAppearance::setPointerEffect(bool enabled)
{
    Preferences::standard().set(pointerEffectKey(), enabled);
    refresh();
}

bool TavrelAppearance::reduceMotion() const
{
    const DesktopAppearance *source = desktop();
    return source && source->animationsEnabled() == false;
}

TavrelAppearance::State TavrelAppearance::read() const
{
    return State{choice(), systemScheme(), pointerEffect(), reduceMotion()};
}

void TavrelAppearance::watchPreferences()
{
    // The file is replaced on every write, so its folder is what tells us.
    const QString file = Preferences::standard().filePath();
    const QString folder = QFileInfo(file).absolutePath();
    const QStringList watched = m_watcher.directories() + m_watcher.files();
    // While the folder does not exist no new watch is added, and each refresh() tries again. If
    // the path has moved, the old folder is dropped first.
    if (!watched.contains(folder) && QFileInfo::exists(folder)) {
        if (!m_watcher.directories().isEmpty())
            m_watcher.removePaths(m_watcher.directories());
        m_watcher.addPath(folder);
    }
}

void TavrelAppearance::refresh()
{
    watchPreferences();
    const State now = read();
    if (now == m_last)
        return;
    // Recorded before the signal, so a slot that calls refresh() finds the state equal and does
    // not emit again.
    m_last = now;
    Q_EMIT changed();
}
