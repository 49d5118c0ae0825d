#pragma once

#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/pane/widgets/MessageTextLayouts.h"

#include <QFont>
#include <QHash>
#include <QPalette>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QTextLayout>

#include <memory>

class QPainter;

// How one message is laid out and drawn in the conversation column: the
// user's messages as tinted bubbles against the trailing edge, answers as
// open text under a caption with the answer symbol, the engine's badge, the
// routing button and the copy and read-aloud buttons. The text is laid out
// as plain text (nothing in it is ever read as markup), and the layout is
// kept per message, so the same layout serves measuring, drawing, selecting
// and hit-testing, and a growing answer lays out only what it gained.
class MessageBubblePainter {
public:
    // What a row shows besides the message itself.
    struct Content {
        ChatMessage message{BlankRecord{}};
        QString caption;
        QString engine; // the answer's engine identifier
    };

    // Where everything sits, relative to the row's top-left corner.
    struct Geometry {
        int height = 0;
        QRect bubble;
        QRect sparkles;
        QRect mark;
        QRect caption;
        QRect route;
        QRect copy;
        QRect speak;
        QRect body;
        // Under a text shown only in part, the sentence that says so (null
        // otherwise).
        QRect note;
        bool spinner = false;
        // An answer's text: where its last layout changed its lines; -1
        // for the others.
        int textChangedFrom = -1;
        // In that first changed line: where the change begins (0: the
        // whole line), and the line's bottom.
        int textChangedFromX = 0;
        int textChangedLineEnd = -1;
        // The width the text is drawn laid out at (0: the body's).
        int textWidth = 0;
    };

    MessageBubblePainter();

    QFont bodyFont() const { return m_body; }
    QFont captionFont() const { return m_caption; }
    void setBaseFont(const QFont &font);

    // The row's layout at a column width.
    Geometry geometry(const Content &content, int width) const;
    // What must be drawn again when only an answer's text changed from
    // `before` to `after` (laid out by geometry() in turn): the lines from
    // the first changed one down (of the first, from its last word before
    // the change on), when the rest of the row stayed in place; else empty,
    // the whole row.
    static QRegion changedPart(const Geometry &before, const Geometry &after);
    // `part` grown by `margin` on its outer edges, not between its rects:
    // a line's glyphs reached by a margin would be drawn again.
    static QRegion withMargin(const QRegion &part, int margin);
    // The character position in a message's text under a point given
    // relative to its body, laid out at the body's width.
    int cursorAt(const ChatMessage &message, int width, QPointF point) const;
    // Characters laid out since the start, for measuring.
    // A paint of the whole list starts (see MessageTextLayouts::startPass()).
    void startPass() const { m_layouts.startPass(); }
    qint64 charactersLaidOut() const { return m_layouts.charactersLaidOut(); }
    qint64 linesDrawn() const { return m_layouts.linesDrawn(); }

    struct Selection {
        int start = 0;
        int end = 0;
        bool isEmpty() const { return start == end; }
    };
    struct State {
        Selection selection;
        QRect hovered; // the button under the pointer, if any
        qreal spinnerAngle = 0;
        QRect visible; // what is drawn, relative to the row (null: all of it)
    };
    void paint(QPainter &painter, QPoint origin, const Content &content, const Geometry &geometry,
               const QPalette &palette, const State &state) const;

    // The window's accent colour, indigo.
    static QColor accent();
    // The text as laid out: line feeds become line separators, one for one,
    // so positions in it are positions in the message.
    static QString displayText(const QString &text);
    // Said under a message whose text is too long to be shown whole.
    static QString cutNote();

    static constexpr int lineSpacing = 5;
    // The side of the small action buttons (larger under the touch layout).
    int buttonEdge() const { return m_buttonEdge; }
    void setButtonEdge(int edge) { m_buttonEdge = edge; }

private:
    int captionHeight(const Content &content) const;
    int captionWidth(const QString &caption) const;
    // The height of cutNote() wrapped at a width.
    int noteHeight(int width) const;
    const MessageTextLayouts::Text &laidOut(const ChatMessage &message, int width) const;

    QFont m_body;
    QFont m_caption;
    int m_buttonEdge = 28;
    mutable MessageTextLayouts m_layouts{lineSpacing};
    mutable QHash<QString, int> m_captionWidths;
};
