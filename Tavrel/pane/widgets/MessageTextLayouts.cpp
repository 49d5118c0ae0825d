#include "Tavrel/pane/widgets/MessageTextLayouts.h"

#include "Tavrel/library/CompactText.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <optional>

namespace {

// The texts kept, counted in characters: a long conversation's rows off
// screen are laid out again when they come back.
constexpr qsizetype keptCharacters = 400'000;
// The longest piece of a growing answer that gives its shaped glyphs back
// once it is no longer drawn at every update (see laidOut()).
constexpr qsizetype releasedPiece = 2'000;
// The characters a long paragraph is laid out by (see layOut()): many
// lines at any column width.
constexpr qsizetype laidStretch = 4'000;

// The direction the first strong character gives, outside isolates, as
// QString::isRightToLeft() reads it; none when no character gives one.
std::optional<bool> strongDirection(QStringView text)
{
    int isolates = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t unit = text.at(i).unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            unit = QChar::surrogateToUcs4(char16_t(unit), text.at(++i).unicode());
        switch (QChar::direction(unit)) {
        case QChar::DirRLI:
        case QChar::DirLRI:
        case QChar::DirFSI:
            ++isolates;
            break;
        case QChar::DirPDI:
            if (isolates > 0)
                --isolates;
            break;
        case QChar::DirL:
            if (isolates == 0)
                return false;
            break;
        case QChar::DirR:
        case QChar::DirAL:
            if (isolates == 0)
                return true;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

// Lets a piece's layout drop its shaped glyphs, keeping its lines: a
// later drawing shapes the lines it draws again. Qt frees them only at the
// end of a drawing, so it draws nothing.
void releaseGlyphs(QTextLayout &layout)
{
    layout.setCacheEnabled(false);
    static QImage nowhere(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&nowhere);
    layout.draw(&painter, QPointF(), {}, QRectF(0, -1'000'000, 1, 1));
}

// The start of a text that is shown: all of it up to `shownBytes`, else
// that much cut before a character.
QByteArrayView shownPart(const QByteArray &utf8)
{
    if (utf8.size() <= MessageTextLayouts::shownBytes)
        return utf8;
    qsizetype end = MessageTextLayouts::shownBytes;
    while (end > 0 && (uchar(utf8.at(end)) & 0xc0) == 0x80)
        --end;
    return QByteArrayView(utf8).first(end);
}

} // namespace

void MessageTextLayouts::setFont(const QFont &font)
{
    m_font = font;
    m_lineHeight.reset();
    clear();
}

qreal MessageTextLayouts::lineHeight() const
{
    if (!m_lineHeight)
        m_lineHeight = QFontMetricsF(m_font).height() + m_lineSpacing;
    return *m_lineHeight;
}

void MessageTextLayouts::clear()
{
    m_texts.clear();
    m_kept = 0;
}

const MessageTextLayouts::Text &MessageTextLayouts::laidOut(const QUuid &message, const MessageText &source,
                                                            Display display, int width)
{
    // Kept per width too: a bubble is measured at its widest, then drawn at
    // the width its text needs.
    const Key key{message, width};
    Text &text = m_texts[key];
    text.used = ++m_clock;
    const QByteArrayView bytes = shownPart(source.utf8());
    const QByteArrayView before = QByteArrayView(text.source.utf8()).first(text.shownSourceBytes);
    const bool cut = bytes.size() < source.utf8().size();
    const bool laid = !text.pieces.isEmpty();
    // The same text is most often the same bytes, shared; a text cut where
    // it was shows the same start however it grew.
    if (laid && cut == text.cut && bytes.size() == before.size() &&
        (bytes.constData() == before.constData() || bytes == before)) {
        text.source = source;
        return text;
    }
    // Appended to: only the addition is decoded. A carriage return whose
    // line feed arrives now is shown otherwise than a lone one: laid out anew.
    const bool grew = laid && !text.cut && bytes.size() > before.size() && bytes.startsWith(before) &&
                      !(before.endsWith('\r') && bytes.at(before.size()) == '\n');
    m_kept -= text.shown.size();
    if (grew)
        text.shown += display(CompactText::decode(bytes.sliced(before.size())));
    else
        text.shown = display(cut ? CompactText::decode(bytes) : source.toString());
    m_kept += text.shown.size();
    text.source = source;
    text.shownSourceBytes = bytes.size();
    text.cut = cut;
    bool rightToLeft = text.rightToLeft;
    if (!grew || !text.directionKnown) {
        const std::optional<bool> strong = strongDirection(text.shown);
        text.directionKnown = strong.has_value();
        rightToLeft = strong.value_or(false);
    }
    if (grew && rightToLeft == text.rightToLeft) {
        // Every line but the last is as it was, since a line ends where the
        // next word did not fit or at a line break.
        Piece &last = text.pieces.last();
        const QTextLine stale = last.layout->lineAt(last.lines - 1);
        const qsizetype from = last.start + stale.textStart();
        const qreal top = stale.y();
        // The stale line's words before its last one stay where they are
        // drawn when the line only gets longer: its last word may be
        // continued by the addition, and shaped otherwise.
        const QString staleText = last.layout->text().mid(stale.textStart(), stale.textLength());
        qsizetype wordStart = staleText.size();
        while (wordStart > 0 && !staleText.at(wordStart - 1).isSpace())
            --wordStart;
        const qreal wordX = stale.cursorToX(int(stale.textStart() + wordStart));
        const bool leftToRight = !text.rightToLeft && stale.x() == 0;
        if (--last.lines == 0)
            text.pieces.removeLast();
        text.changedFrom = top;
        text.changedFromX = 0;
        const qsizetype firstNew = text.pieces.size();
        layOut(text, from, top);
        const QTextLine renewed = text.pieces.at(firstNew).layout->lineAt(0);
        text.changedLineEnd = renewed.isValid() ? top + renewed.height() : text.bottom;
        if (leftToRight && wordStart > 0 && renewed.isValid() && renewed.textLength() >= staleText.size() &&
            renewed.cursorToX(int(wordStart)) == wordX)
            text.changedFromX = wordX;
        // A growing answer keeps what it laid out, some forty bytes a
        // character of shaped glyphs, each update on pages never touched
        // (a fault each, costly on a virtual machine). Only the last two
        // pieces are drawn at every update (the changed lines and the line
        // above them): the piece that leaves them gives its glyphs back for
        // the next update to take, when small (a drawing of its lines
        // shapes the whole piece again, and keeps it).
        const qsizetype leaving = text.pieces.size() - 3;
        if (leaving >= 0 && text.pieces.at(leaving).layout->cacheEnabled() &&
            text.pieces.at(leaving).layout->text().size() <= releasedPiece)
            releaseGlyphs(*text.pieces[leaving].layout);
    } else {
        text.width = width;
        text.rightToLeft = rightToLeft;
        text.pieces.clear();
        text.widest = 0;
        text.changedFrom = 0;
        text.changedFromX = 0;
        layOut(text, 0, 0);
        text.changedLineEnd = text.bottom;
    }
    evict(key);
    return m_texts[key];
}

void MessageTextLayouts::layOut(Text &text, qsizetype from, qreal top)
{
    // A long paragraph is laid out a stretch at a time: one layout of it
    // whole would shape and keep the glyphs of every character at once, on
    // memory touched for the first time. Each stretch keeps its lines but
    // the last, which its end may have cut, and the next starts there; only
    // the last stretches keep their glyphs, those drawn as the text grows
    // (the column shows far fewer characters than two stretches).
    for (;;) {
        const qsizetype rest = text.shown.size() - from;
        qsizetype length = rest;
        if (rest > 2 * laidStretch) {
            length = laidStretch;
            if (text.shown.at(from + length - 1).isHighSurrogate())
                --length;
        }
        Piece piece = layOutPiece(text, from, length, top, rest <= 3 * laidStretch);
        if (length < rest && piece.lines < 2) {
            // A line longer than the stretch: the rest at once.
            piece = layOutPiece(text, from, rest, top, true);
            length = rest;
        }
        const bool last = length == rest;
        if (!last) {
            const QTextLine cut = piece.layout->lineAt(--piece.lines);
            from = piece.start + cut.textStart();
            top = cut.y();
        }
        // The kept lines' widths stay counted: a text only grows here.
        for (int i = 0; i < piece.lines; ++i)
            text.widest = qMax(text.widest, piece.layout->lineAt(i).naturalTextWidth());
        if (piece.lines > 0) {
            const QTextLine end = piece.layout->lineAt(piece.lines - 1);
            text.bottom = end.y() + end.height();
        }
        text.pieces.append(std::move(piece));
        if (last)
            return;
    }
}

MessageTextLayouts::Piece MessageTextLayouts::layOutPiece(const Text &text, qsizetype from, qsizetype length,
                                                          qreal top, bool keepGlyphs)
{
    Piece piece;
    piece.start = from;
    piece.layout = std::make_shared<QTextLayout>(text.shown.mid(from, length), m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(text.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    piece.layout->setTextOption(option);
    // Without the cache the layout lets its glyphs go at its end, and the
    // next stretch shapes on the same memory.
    piece.layout->setCacheEnabled(keepGlyphs);
    piece.layout->beginLayout();
    qreal y = top;
    for (QTextLine line = piece.layout->createLine(); line.isValid(); line = piece.layout->createLine()) {
        line.setLineWidth(qMax(1, text.width));
        line.setPosition(QPointF(0, y));
        y += line.height() + m_lineSpacing;
    }
    piece.layout->endLayout();
    piece.lines = piece.layout->lineCount();
    m_charactersLaidOut += length;
    return piece;
}

void MessageTextLayouts::startPass()
{
    m_shownFrom = std::min(m_passStart, m_clock);
    m_passStart = m_clock;
}

void MessageTextLayouts::evict(const Key &keep)
{
    while (m_kept > keptCharacters && m_texts.size() > 1) {
        auto oldest = m_texts.end();
        for (auto it = m_texts.begin(); it != m_texts.end(); ++it) {
            if (it.key() != keep && it->used <= m_shownFrom && (oldest == m_texts.end() || it->used < oldest->used))
                oldest = it;
        }
        if (oldest == m_texts.end())
            return;
        m_kept -= oldest->shown.size();
        m_texts.erase(oldest);
    }
}

int MessageTextLayouts::cursorAt(const Text &text, QPointF point) const
{
    if (text.pieces.isEmpty() || point.y() < 0)
        return 0;
    for (qsizetype p = 0; p < text.pieces.size(); ++p) {
        const Piece &piece = text.pieces.at(p);
        for (int i = 0; i < piece.lines; ++i) {
            const QTextLine line = piece.layout->lineAt(i);
            const bool lastLine = p == text.pieces.size() - 1 && i == piece.lines - 1;
            if (point.y() < line.y() + line.height() + m_lineSpacing || lastLine) {
                if (point.y() > line.y() + line.height() + m_lineSpacing)
                    return int(piece.start + line.textStart() + line.textLength());
                return int(piece.start + line.xToCursor(point.x()));
            }
        }
    }
    return int(text.shown.size());
}

void MessageTextLayouts::draw(const Text &text, QPainter &painter, QPointF origin,
                              const QList<QTextLayout::FormatRange> &selections, const QRectF &visible) const
{
    // A line's glyphs may reach a little beyond it: the lines within half
    // a line of what is visible are drawn too.
    const QRectF reach = visible.isNull() ? QRectF()
                                          : QRectF(origin.x() - 100'000, visible.top() - lineHeight() / 2,
                                                   200'000 + text.width, visible.height() + lineHeight());
    for (const Piece &piece : text.pieces) {
        if (piece.lines == 0)
            continue;
        const QTextLine first = piece.layout->lineAt(0);
        const QTextLine last = piece.layout->lineAt(piece.lines - 1);
        const qreal top = first.y() - 1;
        const qreal bottom = last.y() + last.height() + 1;
        if (!reach.isNull() && (origin.y() + bottom < reach.top() || origin.y() + top > reach.bottom()))
            continue;
        QList<QTextLayout::FormatRange> local;
        const qsizetype length = piece.layout->text().size();
        for (const QTextLayout::FormatRange &range : selections) {
            // A selection from an earlier piece starts before this one's
            // text, so that its first line is highlighted as a whole line is.
            const qsizetype start = qMax<qsizetype>(range.start - piece.start, -1);
            const qsizetype end = qMin<qsizetype>(range.start + range.length - piece.start, length);
            if (end <= qMax<qsizetype>(start, 0))
                continue;
            QTextLayout::FormatRange shifted = range;
            shifted.start = int(start);
            shifted.length = int(end - start);
            local.append(shifted);
        }
        // The layout skips the lines out of reach itself, and those after
        // the piece's own, which the next piece laid out again; a selection
        // is drawn unclipped (a clip moves its edge by a fraction of a
        // pixel).
        const QRectF own(origin.x() - 100'000, origin.y() + top, 200'000 + text.width, bottom - top);
        const QRectF lines = !local.isEmpty() ? QRectF() : reach.isNull() ? own : reach.intersected(own);
        m_linesDrawn += linesMeeting(piece, origin, lines);
        // Shaped again to be drawn: kept, as the lines shown are drawn
        // again when the list scrolls or a selection moves.
        piece.layout->setCacheEnabled(true);
        if (piece.lines == piece.layout->lineCount()) {
            piece.layout->draw(&painter, origin, local, lines);
            continue;
        }
        // Only the piece's own lines: those after them were laid out again
        // in the next piece. The painter clips (a clip given to the layout
        // would move a selection's edge by a fraction of a pixel).
        painter.save();
        painter.setClipRect(own, Qt::IntersectClip);
        piece.layout->draw(&painter, origin, local, lines);
        painter.restore();
    }
}

int MessageTextLayouts::linesMeeting(const Piece &piece, QPointF origin, const QRectF &clip)
{
    // As the layout chooses the lines it draws.
    if (clip.isNull())
        return piece.layout->lineCount();
    int count = 0;
    for (int i = 0; i < piece.layout->lineCount(); ++i) {
        const QTextLine line = piece.layout->lineAt(i);
        const qreal y = origin.y() + line.y();
        if (y <= clip.bottom() && y + line.height() >= clip.top())
            ++count;
    }
    return count;
}
