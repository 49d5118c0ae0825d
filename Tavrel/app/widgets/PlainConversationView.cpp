/*
 * Writes the selected conversation into a single text document. The store's signals lead to
 * rebuild(), which compares the store with what was last shown, returns early when nothing
 * differs, and otherwise rewrites the whole document and records where each message starts. It
 * then scrolls, either through navigate() to the highlighted message or to the end.
 */
#include "Tavrel/app/widgets/PlainConversationView.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

PlainConversationView::PlainConversationView(MainWindowHost &view) : m_view(view)
{
    setObjectName(QStringLiteral("messageList"));
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    document()->setDocumentMargin(28);
    AssistantStore &store = view.store();
    connect(&store, &AssistantStore::conversationsChanged, this, &PlainConversationView::rebuild);
    connect(&store, &AssistantStore::selectionChanged, this, &PlainConversationView::rebuild);
    connect(&store, &AssistantStore::listViewChanged, this, &PlainConversationView::rebuild);
    rebuild();
}

void PlainConversationView::rebuild()
{
    const AssistantStore &store = m_view.store();
    const QList<ChatMessage> messages = store.messages();
    const std::optional<TavrelSearchNavigation> navigation = store.searchNavigation();
    // A search target counts only in the conversation it names; elsewhere, or when it names no
    // message, nothing is highlighted.
    const std::optional<QUuid> highlight =
        navigation && navigation->conversationID == store.selectedID() ? navigation->messageID : std::nullopt;
    const MessageText last = messages.isEmpty() ? MessageText() : messages.last().text;
    const bool sameConversation = m_shownID == store.selectedID();
    // The count test keeps an empty list out of this shortcut: its line depends on the history
    // mode, which is not compared here. The initial count of -1 also lets the first call through.
    if (sameConversation && m_shownCount == messages.size() && m_shownLast == last && m_highlighted == highlight &&
        m_shownCount > 0)
        return;
    // Stays false when only the highlight differs, so clearing a highlight does not send the
    // reader to the end.
    const bool followEnd = !sameConversation || m_shownCount != messages.size() || m_shownLast != last;

    clear();
    // The positions belong to the text just cleared and must go with it.
    m_starts.clear();
    QTextCursor cursor(document());
    QTextCharFormat body;
    QTextCharFormat speaker;
    speaker.setFontWeight(QFont::DemiBold);
    QTextBlockFormat paragraph;
    paragraph.setBottomMargin(4);
    if (messages.isEmpty()) {
        QTextCharFormat quiet;
        quiet.setForeground(palette().color(QPalette::PlaceholderText));
        const QString mode = store.historyMode();
        const QString line = mode == QLatin1String("trash")     ? L("La corbeille est vide.")
                             : mode == QLatin1String("archive") ? L("Aucune conversation archivée.")
                                                                : L("Posez votre question ci-dessous.");
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignHCenter);
        centred.setTopMargin(80);
        cursor.setBlockFormat(centred);
        cursor.insertText(line, quiet);
    }
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage &message = messages.at(i);
        if (i > 0) {
            QTextBlockFormat gap = paragraph;
            gap.setTopMargin(18);
            cursor.insertBlock(gap);
        } else {
            // A cleared document still holds one block. The first message takes it over, as
            // inserting another would leave an empty paragraph on top.
            cursor.setBlockFormat(paragraph);
        }
        // Taken before the speaker is inserted, so the position is that of the speaker's first
        // character.
        m_starts.append({message.id, cursor.position()});
        QTextCharFormat speakerFormat = speaker;
        QTextCharFormat bodyFormat = body;
        if (highlight && *highlight == message.id) {
            const QColor fill = QColor(palette().color(QPalette::Highlight)).lighter(100);
            QColor soft = fill;
            soft.setAlphaF(0.18f);
            speakerFormat.setBackground(soft);
            bodyFormat.setBackground(soft);
        }
        cursor.insertText(message.role == QLatin1String("user") ? L("Vous") : QStringLiteral("Tavrel"), speakerFormat);
        cursor.insertBlock(paragraph);
        cursor.insertText(message.text, bodyFormat);
    }

    // Must be worked out before m_highlighted is overwritten below; navigate() in turn needs the
    // new value already stored.
    const bool navigationChanged = m_highlighted != highlight;
    m_shownID = store.selectedID();
    m_shownCount = messages.size();
    m_shownLast = last;
    m_highlighted = highlight;
    // With an unchanged highlight in the same conversation, a growing answer follows the end
    // instead of being pulled back to the highlighted message.
    if (highlight && (navigationChanged || !sameConversation))
        navigate();
    else if (followEnd || !sameConversation)
        scrollToEnd();
}

void PlainConversationView::navigate()
{
    for (const auto &[id, position] : std::as_const(m_starts)) {
        if (m_highlighted && id == *m_highlighted) {
            centre(position);
            return;
        }
    }
    // Reached when the highlighted message is not among those laid out.
    scrollToEnd();
}

void PlainConversationView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void PlainConversationView::centre(int position)
{
    QTextCursor cursor(document());
    cursor.setPosition(position);
    const QRect rect = cursorRect(cursor);
    QScrollBar *bar = verticalScrollBar();
    // cursorRect() is relative to the viewport, hence the current scroll value is added. At 400,
    // with the line's centre at 700 in a viewport 600 high, the bar goes to 400 + 700 - 300 = 800;
    // the bar itself clamps values outside its range.
    bar->setValue(bar->value() + rect.center().y() - viewport()->height() / 2);
}
