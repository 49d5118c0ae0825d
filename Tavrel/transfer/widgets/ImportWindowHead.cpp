/*
 * Builds a window's outer column and its heading; passing the window as the layout's parent
 * installs the column as that window's layout.
 */
#include "Tavrel/transfer/widgets/ImportWindowHead.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ImportWindowHead {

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
    // Markup in the text is shown as typed.
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.35);
    heading->setFont(bold);
    return heading;
}

} // namespace ImportWindowHead
