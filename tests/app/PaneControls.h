#pragma once

#include "Tavrel/app/widgets/DetailPane.h"
#include "tests/store/StoreFixture.h"

#include <QScrollBar>
#include <QWidget>

// The controls of the conversation pane that stay whole inside the main
// window however small it is made: the composer's send button, the memory
// switch and the messages' scroll bar.
namespace PaneControls {

// A conversation long enough for the messages to scroll in any window.
inline Conversation longConversation()
{
    QList<ChatMessage> messages;
    const QString text = QStringLiteral("Une réponse assez longue pour occuper plusieurs lignes du fil. ").repeated(6);
    for (int turn = 0; turn < 12; ++turn)
        messages.append(ChatMessage(turn % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text));
    return StoreFixture::conversation(QStringLiteral("Longue"), messages);
}

// The three controls of `pane`'s window, null where one is missing or, for
// the scroll bar, not shown.
inline QList<QWidget *> of(DetailPane *pane)
{
    QWidget *scrollBar = nullptr;
    for (QScrollBar *each : pane->piece(DetailPane::Slot::messages)->findChildren<QScrollBar *>())
        if (each->orientation() == Qt::Vertical && each->isVisible())
            scrollBar = each;
    QWidget *window = pane->window();
    return {window->findChild<QWidget *>(QStringLiteral("send")),
            window->findChild<QWidget *>(QStringLiteral("memorySwitch")), scrollBar};
}

// Where `widget` lies in its window, for a failure's message.
inline QString placeIn(const QWidget *widget)
{
    const QRect rect(widget->mapTo(widget->window(), QPoint()), widget->size());
    return QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
        .arg(widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                            : widget->objectName())
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height())
        .arg(widget->window()->width())
        .arg(widget->window()->height());
}

inline bool wholeInItsWindow(const QWidget *widget)
{
    return widget->isVisible() &&
           widget->window()->rect().contains(QRect(widget->mapTo(widget->window(), QPoint()), widget->size()));
}

} // namespace PaneControls

// Fails the test unless each of `pane`'s controls is shown whole in its
// window.
#define TAVREL_VERIFY_PANE_CONTROLS_WHOLE(pane)                                                                       \
    do {                                                                                                             \
        for (QWidget *control : PaneControls::of(pane)) {                                                            \
            QVERIFY(control);                                                                                        \
            QVERIFY2(PaneControls::wholeInItsWindow(control), qPrintable(PaneControls::placeIn(control)));           \
        }                                                                                                            \
    } while (false)
