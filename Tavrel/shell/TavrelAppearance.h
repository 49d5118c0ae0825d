#pragma once

#include "Tavrel/shell/TavrelAppearanceChoice.h"
#include "Tavrel/shell/TavrelColorScheme.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>

class DesktopAppearance;

// The one place windows ask how to look: the user's choice (the "appearance"
// preference), the desktop's colour scheme, the pointer-trail preference
// ("pointerEffect") and the desktop's wish for less motion. `changed` is
// emitted whenever any of them changes, whoever changed it: this process, the
// desktop, or another process rewriting the preferences.
class TavrelAppearance : public QObject {
    Q_OBJECT
public:
    static TavrelAppearance &shared();

    TavrelAppearanceChoice choice() const;
    void setChoice(TavrelAppearanceChoice choice);
    // The desktop's scheme; the fallback when it states none.
    TavrelColorScheme systemScheme() const;
    // The scheme every window shows.
    TavrelColorScheme scheme() const;
    bool dark() const { return scheme() == TavrelColorScheme::dark; }

    bool pointerEffect() const;
    void setPointerEffect(bool enabled);
    // True when the desktop turned animations off.
    bool reduceMotion() const;

    // Where the desktop's settings come from (the portal by default); tests
    // hand in a double. Not owned.
    void setDesktop(DesktopAppearance *desktop);
    // What "no preference" means: the lightness of the desktop's own palette,
    // measured by the widget layer before it forces any palette.
    void setFallbackScheme(TavrelColorScheme scheme);

    // Reads everything again and emits `changed` when something differs.
    void refresh();

    static const QString &pointerEffectKey();

Q_SIGNALS:
    void changed();

private:
    TavrelAppearance();

    struct State {
        TavrelAppearanceChoice choice = TavrelAppearanceChoice::system;
        TavrelColorScheme systemScheme = TavrelColorScheme::light;
        bool pointerEffect = true;
        bool reduceMotion = false;
        bool operator==(const State &) const = default;
    };
    State read() const;
    void watchPreferences();

    DesktopAppearance *desktop() const;

    QPointer<DesktopAppearance> m_desktop;
    bool m_desktopChosen = false;
    TavrelColorScheme m_fallback = TavrelColorScheme::light;
    State m_last;
    QFileSystemWatcher m_watcher;
};
