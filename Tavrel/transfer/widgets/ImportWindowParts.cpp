/*
 * Builds the pieces the import windows share, so margins, title size and failure colour are set in
 * one place.
 */
#include "Tavrel/transfer/widgets/ImportWindowParts.h"

#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace ImportWindowParts {

QVBoxLayout *column(QWidget *window, int spacing)
{
    auto *column = new QVBoxLayout(window);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(spacing);
    return column;
}

QLabel *title(const QString &text, QWidget *window)
{
    auto *heading = new QLabel(text, window);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.35);
    heading->setFont(bold);
    return heading;
}

// No window is passed: the label joins one when the caller adds it to a layout, as CodexImportView
// does.
QLabel *failure(const QString &objectName, qreal scale)
{
    QLabel *label = PlainLabel::make(QString(), QPalette::WindowText, scale);
    label->setObjectName(objectName);
    QPalette orange = label->palette();
    orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
    label->setPalette(orange);
    return label;
}

QProgressBar *busyBar(QWidget *window)
{
    auto *bar = new QProgressBar(window);
    // An equal minimum and maximum of 0 put the bar in Qt's busy state, which shows activity
    // without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(60, 6);
    return bar;
}

} // namespace ImportWindowParts
