#pragma once

#include <QIcon>
#include <QString>

// The icons of the main window by freedesktop name: our bundled drawings
// first, then the icon theme's symbolic form, then its full-colour form.
namespace MainIcons {

QIcon icon(const QString &name);
// An engine's badge as an icon, in the engine's colour.
QIcon engine(const QString &engine);
// "&" doubled, so a name from data shows as written in a menu.
QString menuText(const QString &text);

} // namespace MainIcons
