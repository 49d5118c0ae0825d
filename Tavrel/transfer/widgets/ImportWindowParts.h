#pragma once

#include <QtGlobal>

class QLabel;
class QProgressBar;
class QString;
class QVBoxLayout;
class QWidget;

// What the import windows are built of alike: the column they are laid out
// in, with the windows' margins; their title in large bold plain text; the
// orange line a failure is told in; the small bar that turns while a list
// loads.
namespace ImportWindowParts {

QVBoxLayout *column(QWidget *window, int spacing);
QLabel *title(const QString &text, QWidget *window);
// Empty, wrapped plain text, its font scaled by `scale`.
QLabel *failure(const QString &objectName, qreal scale = 1.0);
QProgressBar *busyBar(QWidget *window);

} // namespace ImportWindowParts
