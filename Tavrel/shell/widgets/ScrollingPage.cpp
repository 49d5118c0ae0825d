/*
 * Nests a borderless scroll area and a body widget inside the page, then hands back the body's
 * layout for the caller to fill.
 */
#include "ScrollingPage.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace ScrollingPage {

QVBoxLayout *install(QWidget *page)
{
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(body);
    // The body has its layout before the scroll area takes ownership of it.
    scroll->setWidget(body);
    return column;
}

} // namespace ScrollingPage
