#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace ElidedLines {

// `text` wrapped at `width` into at most `maxLines` lines, the last one
// elided when text remains; always at least one (possibly empty) line.
QStringList wrap(const QString &text, const QFont &font, int width, int maxLines);

} // namespace ElidedLines
