/*
 * Measures and draws one message row in two steps: geometry() works out every rectangle for a
 * column width, and paint() later draws from those rectangles without measuring the row again.
 * Both reach the text through laidOut(), which keeps one layout per message, so they must ask for
 * the same width. For a streamed answer, changedPart() compares two successive geometries to find
 * the region to redraw, and withMargin() widens it. A change of font or button size makes earlier
 * geometries stale, and the caller must lay its rows out again.
 */
#include "Tavrel/pane/widgets/MessageBubblePainter.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/platform/Localization.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

constexpr int userPadding = 18;
constexpr int captionGap = 10;
constexpr int itemGap = 7;
constexpr int spinnerEdge = 16;
constexpr int markEdge = 15;
constexpr int sparklesEdge = 14;
constexpr int noteGap = 10;
// Shared by noteHeight() and paint(): with other flags the note could wrap differently from the
// height reserved for it.
constexpr int noteFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

QColor withAlpha(QColor color, qreal alpha)
{
    // Scales the colour's own opacity instead of replacing it: a colour already at 0.5, asked for
    // 0.5, comes out at 0.25.
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

void drawSymbol(QPainter &painter, const QRect &rect, const QString &name, const QColor &color, int edge = 14)
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    const QPixmap pixmap = PaneSymbols::pixmap(name, edge, ratio, color);
    // QRect::center() rounds down for even sizes, and the added 1 makes up for it: in a 28 wide
    // button at 0 the centre is 13, so a 14 wide symbol starts at 7 and leaves 7 on each side.
    const QRect target(rect.center().x() - edge / 2 + 1, rect.center().y() - edge / 2 + 1, edge, edge);
    painter.drawPixmap(target, pixmap);
}

} // namespace

MessageBubblePainter::MessageBubblePainter()
{
    setBaseFont(QApplication::font());
}

// The pixel sizes replace whatever size `font` has; its family and other traits are kept. The
// cached caption widths were measured in the old font, so they are dropped.
void MessageBubblePainter::setBaseFont(const QFont &font)
{
    m_body = font;
    m_body.setPixelSize(15);
    m_caption = font;
    m_caption.setPixelSize(12);
    m_caption.setWeight(QFont::Medium);
    m_layouts.setFont(m_body);
    m_captionWidths.clear();
}

int MessageBubblePainter::captionWidth(const QString &caption) const
{
    // Measuring shapes the text anew: a streamed answer's row is laid out
    // at every update, under the same caption.
    const auto known = m_captionWidths.constFind(caption);
    if (known != m_captionWidths.constEnd())
        return *known;
    // Bounds the cache by emptying it whole at 64 captions; those still in use are simply measured
    // again when next asked for.
    if (m_captionWidths.size() >= 64)
        m_captionWidths.clear();
    const int width = QFontMetrics(m_caption).horizontalAdvance(caption) + 1;
    m_captionWidths.insert(caption, width);
    return width;
}

QColor MessageBubblePainter::accent()
{
    return QColor(0x58, 0x56, 0xd6);
}

QString MessageBubblePainter::displayText(const QString &text)
{
    QString shown = text;
    // Goes forward because a carriage return looks at the next character, which must still be a
    // line feed and not yet its replacement. In "a\r\nb" the return becomes a zero-width space and
    // the feed a separator: one break, still four positions.
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        if (c == QLatin1Char('\n'))
            shown[i] = QChar::LineSeparator;
        else if (c == QLatin1Char('\r'))
            // "\r\n" is one break; a lone carriage return is one too.
            shown[i] = (i + 1 < shown.size() && shown.at(i + 1) == QLatin1Char('\n')) ? QChar(0x200b)
                                                                                      : QChar(QChar::LineSeparator);
    }
    return shown;
}

QString MessageBubblePainter::cutNote()
{
    return L("Seul le début de ce message est affiché : le copier ou exporter la conversation en donne le texte "
             "entier.");
}

int MessageBubblePainter::noteHeight(int width) const
{
    // The 100'000 is only room to wrap downwards; the height returned is that of the wrapped
    // lines.
    return QFontMetrics(m_caption).boundingRect(QRect(0, 0, qMax(1, width), 100'000), noteFlags, cutNote()).height();
}

// The one way to a message's layout for measuring, hit-testing and drawing. displayText() is
// handed over as the conversion, so positions in the layout are positions in the message.
const MessageTextLayouts::Text &MessageBubblePainter::laidOut(const ChatMessage &message, int width) const
{
    return m_layouts.laidOut(message.id, message.text, &displayText, qMax(1, width));
}

int MessageBubblePainter::cursorAt(const ChatMessage &message, int width, QPointF point) const
{
    return m_layouts.cursorAt(laidOut(message, width), point);
}

int MessageBubblePainter::captionHeight(const Content &content) const
{
    if (content.message.isUser())
        return QFontMetrics(m_caption).height();
    // An answer's caption shares its line with the buttons, so the line is as high as a button and
    // grows with the touch layout.
    return m_buttonEdge;
}

// A user's row is measured from its text inwards to a bubble set against the right edge; an answer
// takes the column's width from the left. An empty text means the answer or message is still
// awaited and gets a spinner's square as its body. In both cases the body's height includes the
// note under a cut text.
MessageBubblePainter::Geometry MessageBubblePainter::geometry(const Content &content, int width) const
{
    Geometry g;
    const ChatMessage &message = content.message;
    const bool user = message.isUser();
    const QFontMetrics captionMetrics(m_caption);
    const int captionWidth = this->captionWidth(content.caption);
    const int captionH = captionHeight(content);
    g.spinner = message.text.isEmpty();

    int contentWidth = 0;
    int bodyHeight = spinnerEdge;
    int bodyWidth = spinnerEdge;
    int textHeight = 0;
    bool cut = false;
    if (user) {
        // A flexible space of at least 50 and the row's 16 of spacing stand
        // before the bubble, whose padding takes 18 on each side.
        const int widest = qMax(1, width - 66 - 2 * userPadding);
        if (!g.spinner) {
            const MessageTextLayouts::Text &text = laidOut(message, widest);
            bodyHeight = textHeight = int(std::ceil(text.bottom));
            // The bubble shrinks to its longest line or its caption. In a column of 800, `widest`
            // is 698; a text 200 wide under a narrower caption gives a content width of 201 and a
            // bubble of 237, starting at 563.
            bodyWidth = qMin(widest, int(std::ceil(text.widest)) + 1);
            cut = text.cut;
            if (cut) {
                // The note was measured at the widest width, so the bubble must take that width
                // even when the lines above are short.
                bodyWidth = widest;
                bodyHeight += noteGap + noteHeight(widest);
            }
            // Its lines, all narrower than the bubble, break there as at the
            // widest and start at the left edge (the layouts align left in
            // either direction): drawn from the layout that measured them,
            // not laid out a second time.
            g.textWidth = widest;
        }
        contentWidth = qMin(widest, qMax(captionWidth, bodyWidth));
        const int bubbleWidth = contentWidth + 2 * userPadding;
        const int bubbleHeight = 2 * userPadding + captionH + captionGap + bodyHeight;
        g.bubble = QRect(width - bubbleWidth, 0, bubbleWidth, bubbleHeight);
        g.caption = QRect(g.bubble.left() + userPadding, userPadding, captionWidth, captionH);
        g.body = QRect(g.bubble.left() + userPadding, userPadding + captionH + captionGap,
                       g.spinner ? spinnerEdge : contentWidth, bodyHeight);
        if (cut)
            g.note = QRect(g.body.left(), g.body.top() + textHeight + noteGap, contentWidth,
                           bodyHeight - textHeight - noteGap);
        g.height = bubbleHeight;
        return g;
    }

    // An answer, then a flexible space of at least 12 after 16 of spacing.
    contentWidth = qMax(1, width - 28);
    qreal changedFrom = 0;
    qreal changedFromX = 0;
    qreal changedLineEnd = 0;
    if (!g.spinner) {
        const MessageTextLayouts::Text &text = laidOut(message, contentWidth);
        bodyHeight = textHeight = int(std::ceil(text.bottom));
        cut = text.cut;
        if (cut)
            bodyHeight += noteGap + noteHeight(contentWidth);
        changedFrom = text.changedFrom;
        changedFromX = text.changedFromX;
        changedLineEnd = text.changedLineEnd;
    }
    int x = 0;
    const int middle = captionH / 2;
    // `x` runs along the caption line, each item centred on `middle`: symbol at 0, badge at 21,
    // caption at 43.
    g.sparkles = QRect(x, middle - sparklesEdge / 2, sparklesEdge, sparklesEdge);
    x += sparklesEdge + itemGap;
    g.mark = QRect(x, middle - markEdge / 2, markEdge, markEdge);
    x += markEdge + itemGap;
    g.caption = QRect(x, middle - captionMetrics.height() / 2, captionWidth, captionMetrics.height());
    x += captionWidth + itemGap;
    if (message.routingReason)
        g.route = QRect(x - 6, 0, m_buttonEdge, m_buttonEdge);
    if (!g.spinner) {
        g.speak = QRect(contentWidth - m_buttonEdge, 0, m_buttonEdge, m_buttonEdge);
        // Placed from the right edge inwards: with 772 of width and buttons of 28, reading aloud
        // starts at 744 and copying at 709. While the spinner shows, both stay null, and so are
        // neither drawn nor hit.
        g.copy = QRect(g.speak.left() - itemGap - m_buttonEdge, 0, m_buttonEdge, m_buttonEdge);
    }
    g.body = QRect(0, captionH + captionGap, g.spinner ? spinnerEdge : contentWidth, bodyHeight);
    g.bubble = QRect(0, 0, contentWidth, captionH + captionGap + bodyHeight);
    if (cut)
        g.note = QRect(0, g.body.top() + textHeight + noteGap, contentWidth, bodyHeight - textHeight - noteGap);
    g.height = g.bubble.height();
    if (!g.spinner) {
        // Rounded outwards, down for the start and up for the line's end, so that a line at a
        // fractional place is covered whole. The layout counts from the body's top-left corner,
        // hence the offsets.
        g.textChangedFrom = g.body.top() + int(std::floor(changedFrom));
        g.textChangedFromX = g.body.left() + int(std::floor(changedFromX));
        g.textChangedLineEnd = g.body.top() + int(std::ceil(changedLineEnd));
    }
    return g;
}

QRegion MessageBubblePainter::changedPart(const Geometry &before, const Geometry &after)
{
    // An empty region stands for the whole row. The user's messages end here too, as their
    // `textChangedFrom` stays -1.
    if (before.spinner || after.spinner || after.textChangedFrom < 0)
        return {};
    // Heights are left out on purpose: a growing answer changes them at every new line, while its
    // top and width stay.
    const auto sameTop = [](const QRect &a, const QRect &b) { return a.topLeft() == b.topLeft() && a.width() == b.width(); };
    if (!sameTop(before.bubble, after.bubble) || !sameTop(before.body, after.body) || before.sparkles != after.sparkles ||
        before.mark != after.mark || before.caption != after.caption || before.route != after.route ||
        before.copy != after.copy || before.speak != after.speak)
        return {};
    // The taller of the two, so that lines the text has lost are painted over as well.
    const int bottom = qMax(before.height, after.height);
    const QRect lines(0, after.textChangedFrom, after.bubble.width(), bottom - after.textChangedFrom);
    if (after.textChangedFromX <= after.body.left() || after.textChangedLineEnd <= after.textChangedFrom)
        return lines;
    // A glyph may reach a little to the left of its place: a small margin
    // before the word.
    constexpr int reach = 3;
    const int lineEnd = qMin(after.textChangedLineEnd, bottom);
    // A QRect made from two points includes both, hence the `- 1`. For a change at x 120 in a line
    // from 78 to 100, in a row 772 wide and 144 high, this covers x 117 to 771 and y 78 to 99; the
    // strip below covers y 100 to 143 at full width.
    QRegion part(
        QRect(QPoint(after.textChangedFromX - reach, after.textChangedFrom), QPoint(lines.right(), lineEnd - 1)));
    if (lineEnd < bottom)
        part += QRect(0, lineEnd, lines.width(), bottom - lineEnd);
    return part;
}

QRegion MessageBubblePainter::withMargin(const QRegion &part, int margin)
{
    const QRect outer = part.boundingRect();
    QRegion grown;
    // Only rects touching the region's top or bottom grow that way; the sides always do. With a
    // margin of 4, rects at y 78 to 99 and 100 to 143 become 74 to 99 and 100 to 147: the seam
    // between them stays put.
    for (const QRect &rect : part)
        grown += rect.adjusted(-margin, rect.top() == outer.top() ? -margin : 0, margin,
                               rect.bottom() == outer.bottom() ? margin : 0);
    return grown;
}

void MessageBubblePainter::paint(QPainter &painter, QPoint origin, const Content &content, const Geometry &g,
                                 const QPalette &palette, const State &state) const
{
    painter.save();
    // From here on all coordinates are relative to the row, as in the geometry, `state.visible`
    // and `state.hovered`.
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor secondary = withAlpha(text, 0.58);
    const bool user = content.message.isUser();
    // What lies outside the part drawn is left alone (the symbols are
    // rendered from their drawings).
    const auto seen = [&state](const QRect &rect) {
        // The 2 on each side allows for ink that reaches slightly past its rectangle.
        return state.visible.isNull() || rect.adjusted(-2, -2, 2, 2).intersects(state.visible);
    };

    if (user) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(g.bubble), 22, 22);
        painter.fillPath(shape, withAlpha(text, 0.055));
    } else if (seen(g.sparkles.united(g.mark))) {
        drawSymbol(painter, g.sparkles, QStringLiteral("sparkles"), accent(), sparklesEdge);
        const QColor markColor = EngineMark::colorFor(content.engine, palette);
        const int symbolEdge = int(std::lround(EngineMark::symbolSize(markEdge)));
        const QIcon badge = WindowGlyphs::icon(EngineMark::symbolFor(content.engine), markColor);
        const QRect badgeRect(g.mark.center().x() - symbolEdge / 2, g.mark.center().y() - symbolEdge / 2 + 1,
                              symbolEdge, symbolEdge);
        badge.paint(&painter, badgeRect);
    }

    if (seen(g.caption)) {
        painter.setFont(m_caption);
        painter.setPen(secondary);
        painter.drawText(g.caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, content.caption);
    }

    const auto button = [&](const QRect &rect, const QString &symbol) {
        if (rect.isNull() || !seen(rect))
            return;
        // Matched by equality, so the caller must pass the button's rectangle exactly as the
        // geometry gives it, relative to the row.
        if (rect == state.hovered) {
            QPainterPath hover;
            hover.addRoundedRect(QRectF(rect).adjusted(2, 2, -2, -2), 6, 6);
            painter.fillPath(hover, withAlpha(text, 0.07));
        }
        drawSymbol(painter, rect, symbol, secondary);
    };
    if (!user) {
        button(g.route, QStringLiteral("info.circle"));
        button(g.copy, QStringLiteral("doc.on.doc"));
        button(g.speak, QStringLiteral("speaker.wave.2"));
    }

    if (g.spinner) {
        // The inset of 2 keeps the pen, 2 wide, inside the square: the stroke runs from 1 to 15 of
        // the 16.
        const QRectF ring = QRectF(g.body.topLeft(), QSizeF(spinnerEdge, spinnerEdge)).adjusted(2, 2, -2, -2);
        painter.setPen(QPen(withAlpha(text, 0.15), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(secondary, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counter-clockwise, so the minus turns the
        // spinner clockwise: an angle of 90 starts the arc of 100 degrees at -1440.
        painter.drawArc(ring, int(-state.spinnerAngle * 16), 100 * 16);
    } else {
        // A user's text was measured at `textWidth`, wider than its shrunken body; asking for the
        // body's width here would lay it out anew.
        const MessageTextLayouts::Text &laid = laidOut(content.message, g.textWidth > 0 ? g.textWidth : g.body.width());
        painter.setPen(text);
        QList<QTextLayout::FormatRange> selections;
        if (!state.selection.isEmpty()) {
            QTextLayout::FormatRange range;
            // A selection dragged backwards has its end before its start: from 12 to 5 it becomes
            // start 5, length 7.
            range.start = qMin(state.selection.start, state.selection.end);
            range.length = qAbs(state.selection.end - state.selection.start);
            range.format.setBackground(palette.color(QPalette::Highlight));
            range.format.setForeground(palette.color(QPalette::HighlightedText));
            selections.append(range);
        }
        m_layouts.draw(laid, painter, g.body.topLeft(), selections, state.visible);
        if (!g.note.isNull() && seen(g.note)) {
            painter.setFont(m_caption);
            painter.setPen(secondary);
            painter.drawText(g.note, noteFlags, cutNote());
        }
    }
    painter.restore();
}
