#include "Tavrel/companion/widgets/CompanionBubblePanel.h"

CompanionBubblePanel::CompanionBubblePanel(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
}
