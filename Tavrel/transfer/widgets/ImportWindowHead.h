#pragma once

class QLabel;
class QString;
class QVBoxLayout;
class QWidget;

// The top of every import window: the column it is laid out in, with the
// windows' margins, and its title in large bold plain text.
namespace ImportWindowHead {

QVBoxLayout *column(QWidget *window, int spacing);
QLabel *title(const QString &text, QWidget *window);

} // namespace ImportWindowHead
