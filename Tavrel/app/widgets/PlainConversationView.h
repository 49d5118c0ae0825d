#pragma once

#include "Tavrel/library/MessageText.h"

#include <QList>
#include <QPair>
#include <QTextEdit>
#include <QUuid>

#include <optional>

class MainWindowHost;
struct TavrelSearchNavigation;

// The selected conversation's messages as read-only, selectable plain text
// (never interpreted as markup), one block per message led by its speaker;
// or a short line when there is none. Follows the store: a new or growing
// last message and a change of conversation scroll to the end; a search
// request for a message of this conversation centres and highlights it.
class PlainConversationView : public QTextEdit {
    Q_OBJECT
public:
    explicit PlainConversationView(MainWindowHost &view);

    // Where each message starts in the text, in order.
    const QList<QPair<QUuid, int>> &messageStarts() const { return m_starts; }

private:
    void rebuild();
    void navigate();
    void scrollToEnd();
    void centre(int position);

    MainWindowHost &m_view;
    QList<QPair<QUuid, int>> m_starts;
    std::optional<QUuid> m_shownID;
    qsizetype m_shownCount = -1;
    MessageText m_shownLast;
    std::optional<QUuid> m_highlighted;
};
