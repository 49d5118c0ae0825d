#pragma once

#include <QKeyCombination>
#include <QString>

// The key chords a desktop keeps for itself out of the box: a global key of
// ours on one of them would either never arrive (Wayland) or take the
// desktop's own action away (X11). The lists are the defaults each desktop
// ships (GNOME 43: the key binding schemas of mutter, gnome-shell and
// gnome-settings-daemon; KDE Plasma 5.27: what KWin registers, with the
// screen lock, keyboard layout and touchpad keys it serves, and KRunner's
// entry; Xfce 4.18: libxfce4ui's xfce4-keyboard-shortcuts.xml), not the
// user's own changes, which no desktop lets every application read alike.
namespace DesktopKeyBindings {

enum class Desktop { gnome, kde, xfce, other };

// The desktop as its users know it ("GNOME", "KDE Plasma", "Xfce"); empty
// for another.
QString name(Desktop desktop);

// Whether `desktop` binds `chord` by default.
bool owns(Desktop desktop, QKeyCombination chord);

} // namespace DesktopKeyBindings
