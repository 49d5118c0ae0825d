#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

// Text measured the way a person counts characters (extended grapheme
// clusters), and the one case- and accent-insensitive form used for searching.
namespace TextUnits {

qsizetype graphemeCount(QStringView text);
// The first `count` user-perceived characters of `text`.
QString graphemePrefix(QStringView text, qsizetype count);
// The last `count` user-perceived characters of `text`.
QString graphemeSuffix(QStringView text, qsizetype count);
// UTF-16 offset of the boundary after `count` characters (text size when shorter).
qsizetype graphemeOffset(QStringView text, qsizetype count);
// Nearest grapheme boundary at or before a UTF-16 offset.
qsizetype boundaryAtOrBefore(QStringView text, qsizetype offset);

// Case and accent folding: lower case, accents and other combining marks
// removed, compatibility forms decomposed ("É" and "E\u0301" both give "e").
struct Folded {
    QString text;
    // For each UTF-16 unit of `text`, the offset in the original string of
    // the code point it came from; one extra entry holds the original size.
    QList<qsizetype> origin;
};
Folded foldWithOffsets(QStringView text);
QString fold(QStringView text);

// Trims white space and line breaks at both ends (Unicode-aware).
QString trimmed(QStringView text);

// Strict UTF-8: nothing when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray &bytes);

} // namespace TextUnits
