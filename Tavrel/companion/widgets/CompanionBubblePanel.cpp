#include "Tavrel/companion/widgets/CompanionBubblePanel.h"

#include <QAccessible>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

CompanionBubblePanel::CompanionBubblePanel(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // A panel, not one of the windows whose last closed ends the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The controller sizes the panel for each layout of its view.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    // An invisible element whose name carries the announcements.
    m_status = new QWidget(this);
    m_status->setFixedSize(0, 0);
    m_status->setAccessibleName(QString());
    layout->addWidget(m_status);
}

void CompanionBubblePanel::setContent(QWidget *content)
{
    delete m_content.data();
    m_content = content;
    if (!content)
        return;
    content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    static_cast<QVBoxLayout *>(layout())->insertWidget(0, content, 1);
}

void CompanionBubblePanel::announce(const QString &text)
{
    m_status->setAccessibleName(text);
    QAccessibleEvent event(m_status, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

bool CompanionBubblePanel::event(QEvent *event)
{
    if (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowUnblocked) {
        m_blocked = event->type() == QEvent::WindowBlocked;
        // Qt reports the blocking from inside show(): act once it returned.
        QTimer::singleShot(0, this, &CompanionBubblePanel::followBlocking);
    }
    return QWidget::event(event);
}

void CompanionBubblePanel::followBlocking()
{
    if (m_blocked && isVisible()) {
        m_hiddenWhileBlocked = true;
        hide();
    } else if (!m_blocked && m_hiddenWhileBlocked) {
        m_hiddenWhileBlocked = false;
        show();
        raise();
    }
}
