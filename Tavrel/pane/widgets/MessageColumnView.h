#pragma once

#include "Tavrel/conversations/TavrelSearchNavigation.h"
#include "Tavrel/library/MessageText.h"
#include "Tavrel/pane/widgets/MessageBubblePainter.h"
#include "Tavrel/shell/TavrelColorScheme.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QUuid>

#include <optional>

class AssistantStore;
class MessageListModel;

// The selected conversation's messages in one centred column at most 800
// pixels wide, drawn row by row from the model: only the rows on screen are
// painted and no widget is built per message, so a long conversation opens
// at once. A streamed answer re-lays out only its own row and draws again
// only its lines from the first that changed; when the list follows the
// end, what is above is moved on screen, not drawn again.
// Message texts can be selected with the mouse and copied; each answer has
// its copy, read-aloud and routing buttons. The list scrolls to its end
// when the last message grows, when messages are added and when another
// conversation is selected; a search request centres and highlights its
// message.
class MessageColumnView : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum class Button { none, copy, speak, route };

    explicit MessageColumnView(AssistantStore &store, QWidget *parent = nullptr);

    MessageListModel *model() const { return m_model; }
    int columnWidth() const;
    // A row's place in the viewport's coordinates.
    QRect rowRect(int row) const;
    QRect buttonRect(int row, Button button) const;
    QRect bodyRect(int row) const;
    int contentHeight() const;
    bool atBottom() const;
    int highlightedRow() const;
    MessageBubblePainter::Geometry rowGeometry(int row) const { return m_geometry.value(row); }

    // The selection is within one message.
    int selectedRow() const { return m_selectionRow; }
    QString selectedText() const;
    void selectText(int row, int start, int end);
    void clearSelection();

    // What was drawn and laid out since the last reset of the counters.
    struct Counters {
        int rowsPainted = 0;
        int rowsLaidOut = 0;
        // How often the scroll bar looked through the style sheets.
        int scrollBarStyleReads = 0;
        // How often a scroll moved the pixels already drawn.
        int pixelsMoved = 0;
    };
    Counters counters() const { return m_counters; }
    // Characters of message texts laid out since the view was made.
    qint64 charactersLaidOut() const { return m_painter.charactersLaidOut(); }
    void resetCounters() { m_counters = {}; }

    // Takes the store's state: the messages, then the scrolling rules.
    void follow();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    MessageBubblePainter::Content content(int row) const;
    void layoutAll();
    // A newly selected conversation: only the rows its end shows are laid
    // out now, the rest in later turns (see layOutUnlaid()).
    void layoutShown();
    // Lays out the rows still unlaid above the laid-out ones, nearest first,
    // for about `budgetNs` (all of them when negative); what is on screen
    // stays where it is.
    void layOutUnlaid(qint64 budgetNs);
    // All of them, when the viewport from `top` down reaches them.
    void layOutReached(int top);
    void layOutUnlaidStep();
    void placeTops(int from = 0);
    // `textOnly`: only the message's text changed.
    void layoutRow(int row, bool textOnly = false);
    // `part`, relative to the row, is to be drawn again (empty: all of it).
    void markDirty(int row, const QRegion &part = {});
    void updateScrollRange();
    int rowAt(int y) const;
    void repaintRow(int row, const QRegion &part = {});
    void repaintDirtyRows();
    void scrollToBottom();
    void centreOn(int row);
    void pressButton(int row, Button button);
    std::pair<int, Button> buttonAt(QPoint point) const;
    int cursorAt(int row, QPoint point) const;
    void tickSpinners();
    void updateSpinnerTimer();

    void onReset();
    // Asks for the whole viewport, and remembers it until it is painted.
    void redrawWhole();
    void onInserted(const QModelIndex &parent, int first, int last);
    void onRemoved(const QModelIndex &parent, int first, int last);
    void onChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);

    AssistantStore &m_store;
    MessageListModel *m_model = nullptr;
    MessageBubblePainter m_painter;
    QList<MessageBubblePainter::Geometry> m_geometry;
    QList<int> m_tops;
    int m_layoutWidth = -1;
    // Rows [0, m_unlaid) are not laid out yet: each stands at the average
    // height of the others until its turn, above every row shown.
    int m_unlaid = 0;
    QTimer m_unlaidTimer;
    // The value moves with the content: no pixel on screen moves.
    bool m_shifting = false;
    QHash<int, QRegion> m_dirtyRows; // the row, its part to draw (empty: all)
    bool m_inFollow = false;
    // The whole viewport is due to be drawn: a scroll till then moves
    // nothing, it only waits for that drawing.
    bool m_wholeDue = false;

    // The scrolling rules compare with what they saw last.
    std::optional<QUuid> m_seenSelection;
    qsizetype m_seenCount = 0;
    bool m_seenHasLast = false;
    MessageText m_seenLastText;
    std::optional<TavrelSearchNavigation> m_seenNavigation;

    int m_selectionRow = -1;
    MessageBubblePainter::Selection m_selection;
    bool m_selecting = false;
    std::pair<int, Button> m_pressed{-1, Button::none};
    std::pair<int, Button> m_hovered{-1, Button::none};

    TavrelColorScheme m_scheme{};
    QTimer m_spinnerTimer;
    QElapsedTimer m_clock;
    Counters m_counters;
};
