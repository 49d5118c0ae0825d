/*
 * Gives the page a horizontal layout with equal stretches on either side of the column, so spare
 * width splits evenly; the page must not have a layout already, as Qt would refuse this one.
 */
#include "CentredColumn.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

namespace CentredColumn {

QVBoxLayout *install(QWidget *page, int width)
{
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(page);
    column->setFixedWidth(width);
    outer->addStretch(1);
    outer->addWidget(column, 0, Qt::AlignTop);
    outer->addStretch(1);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    return layout;
}

} // namespace CentredColumn
