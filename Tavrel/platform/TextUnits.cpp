#include "Tavrel/platform/TextUnits.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <optional>

namespace TextUnits {

qsizetype graphemeOffset(QStringView text, qsizetype count)
{
    if (count <= 0)
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        position = finder.toNextBoundary();
        if (position < 0)
            return text.size();
        ++seen;
    }
    return position;
}

namespace {

// Units that neither join nor are joined by a neighbour: controls and
// characters with no grapheme rule of their own (no marks, joiners,
// surrogates, jamo, regional indicators or prepended signs). Between two of
// them there is a boundary, except inside CR LF.
bool standsAlone(char16_t unit)
{
    if (unit < 0x0300)
        return true;
    if (unit >= 0x2000 && unit <= 0x206F)
        return unit != 0x200C && unit != 0x200D;
    return unit >= 0x20A0 && unit <= 0x20C0;
}

} // namespace

qsizetype graphemeCount(QStringView text)
{
    // The finder is costly per character; most texts are Latin script and
    // punctuation, counted here up to the first unit that needs its rules.
    qsizetype count = 0;
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (!standsAlone(unit))
            break;
        if (!(unit == u'\n' && i > 0 && text[i - 1] == u'\r'))
            ++count;
    }
    if (i == text.size())
        return count;
    // The unit before may join the one that stopped the scan: the finder
    // starts at the boundary before it, and at CR LF's start for an LF.
    qsizetype from = i;
    if (from > 0) {
        --from;
        --count;
        if (from > 0 && text[from] == u'\n' && text[from - 1] == u'\r')
            --from;
    }
    const QStringView rest = text.sliced(from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, rest.data(), rest.size());
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

QString graphemePrefix(QStringView text, qsizetype count)
{
    return text.left(graphemeOffset(text, count)).toString();
}

QString graphemeSuffix(QStringView text, qsizetype count)
{
    if (count <= 0)
        return {};
    const qsizetype total = graphemeCount(text);
    if (count >= total)
        return text.toString();
    return text.mid(graphemeOffset(text, total - count)).toString();
}

qsizetype boundaryAtOrBefore(QStringView text, qsizetype offset)
{
    if (offset <= 0)
        return 0;
    if (offset >= text.size())
        return text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    finder.setPosition(offset);
    if (finder.isAtBoundary())
        return offset;
    const qsizetype previous = finder.toPreviousBoundary();
    return previous < 0 ? 0 : previous;
}

Folded foldWithOffsets(QStringView text)
{
    Folded result;
    result.text.reserve(text.size());
    result.origin.reserve(text.size() + 1);
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype start = i;
        char32_t codePoint = text[i].unicode();
        if (QChar::isHighSurrogate(codePoint) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text[i], text[i + 1]);
            i += 2;
        } else {
            i += 1;
        }
        // ASCII is by far the most common case: skip the decomposition tables.
        if (codePoint < 0x80) {
            result.text.append(QChar(codePoint >= 'A' && codePoint <= 'Z' ? codePoint + 32 : codePoint));
            result.origin.append(start);
            continue;
        }
        const QString piece = QString::fromUcs4(&codePoint, 1).normalized(QString::NormalizationForm_KD);
        for (qsizetype j = 0; j < piece.size();) {
            char32_t part = piece[j].unicode();
            qsizetype width = 1;
            if (QChar::isHighSurrogate(part) && j + 1 < piece.size()) {
                part = QChar::surrogateToUcs4(piece[j], piece[j + 1]);
                width = 2;
            }
            j += width;
            const auto category = QChar::category(part);
            if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
                continue;
            const QString folded = QString::fromUcs4(&part, 1).toCaseFolded();
            for (const QChar unit : folded) {
                result.text.append(unit);
                result.origin.append(start);
            }
        }
    }
    result.origin.append(text.size());
    return result;
}

QString fold(QStringView text)
{
    return foldWithOffsets(text).text;
}

QString trimmed(QStringView text)
{
    return text.trimmed().toString();
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace TextUnits
