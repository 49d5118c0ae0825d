#pragma once

#include "Tavrel/library/MessageText.h"

#include <QByteArray>
#include <QFont>
#include <QHash>
#include <QList>
#include <QString>
#include <QTextLayout>
#include <QUuid>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

class QPainter;
class QPalette;

// The message texts as laid out for the conversation column, kept per
// message so that measuring, drawing and hit-testing share one layout. A
// streamed answer only grows: its lines above the last stay as they were
// laid out and only the last line and what was added are laid out again,
// as a new piece placed below the kept ones: a long paragraph that grows
// is never laid out again whole. Only what was appended is decoded, and a
// text that did not change is known without reading it. Lines are placed
// from 0, one line spacing apart, as if the whole text were one layout.
// A text longer than `shownBytes` is laid out up to there only: laying out
// a text of megabytes takes seconds, which the window would freeze for.
class MessageTextLayouts {
public:
    // The UTF-8 bytes of a message's text that are laid out and shown; its
    // whole text stays selectable, copied and exported.
    static constexpr qsizetype shownBytes = 100'000;

    // Consecutive lines of the text, from the first `lines` lines of a layout
    // of the text from `start` on (its later lines are stale).
    struct Piece {
        qsizetype start = 0;
        int lines = 0;
        std::shared_ptr<QTextLayout> layout;
    };
    struct Text {
        MessageText source; // the message's text, shared
        QString shown; // the text as laid out (see MessageBubblePainter::displayText)
        qsizetype shownSourceBytes = 0; // the bytes of `source` that `shown` holds
        bool cut = false; // `shown` holds only the start of the text
        int width = 0;
        bool rightToLeft = false;
        bool directionKnown = false; // a strong character set the direction
        // Where the last change of the lines began, from the text's top: 0
        // when it was laid out anew.
        qreal changedFrom = 0;
        // In the first changed line: where its change begins from the
        // text's left (0: the whole line), and the line's bottom.
        qreal changedFromX = 0;
        qreal changedLineEnd = 0;
        QList<Piece> pieces;
        qreal bottom = 0;
        qreal widest = 0;
        quint64 used = 0;
    };

    explicit MessageTextLayouts(int lineSpacing) : m_lineSpacing(lineSpacing) {}

    void setFont(const QFont &font);
    // The message's text laid out at a width; valid until the next call.
    // `display` gives the text as laid out from the message's.
    using Display = QString (*)(const QString &);
    const Text &laidOut(const QUuid &message, const MessageText &source, Display display, int width);
    void clear();
    // A paint of the whole list starts: the texts it and the previous one
    // used are kept whatever their size, so that a long text on screen is
    // not given up for a row drawn after it, then laid out again whole.
    void startPass();

    // The character position under a point given relative to the text.
    int cursorAt(const Text &text, QPointF point) const;
    // Only the lines that meet `visible` (in the painter's coordinates; all
    // when null) are drawn.
    void draw(const Text &text, QPainter &painter, QPointF origin, const QList<QTextLayout::FormatRange> &selections,
              const QRectF &visible = {}) const;

    // Characters laid out since the start, for measuring.
    qint64 charactersLaidOut() const { return m_charactersLaidOut; }
    // Lines drawn since the start, for measuring.
    qint64 linesDrawn() const { return m_linesDrawn; }

private:
    static int linesMeeting(const Piece &piece, QPointF origin, const QRectF &clip);
    void layOut(Text &text, qsizetype from, qreal top);
    Piece layOutPiece(const Text &text, qsizetype from, qsizetype length, qreal top, bool keepGlyphs);
    using Key = std::pair<QUuid, int>; // the message, the width
    void evict(const Key &keep);
    qreal lineHeight() const;

    QFont m_font;
    int m_lineSpacing = 0;
    // A line with its spacing, measured when first drawn: measuring loads the
    // font, which a window without messages never needs.
    mutable std::optional<qreal> m_lineHeight;
    QHash<Key, Text> m_texts;
    qsizetype m_kept = 0; // characters in m_texts
    quint64 m_clock = 0;
    // Texts used after this tick are on screen (see startPass()); none
    // until a pass starts.
    quint64 m_passStart = std::numeric_limits<quint64>::max();
    quint64 m_shownFrom = std::numeric_limits<quint64>::max();
    qint64 m_charactersLaidOut = 0;
    mutable qint64 m_linesDrawn = 0;
};
