/*
 * Lets QTextLayout break the text line by line, then treats the last permitted line apart by
 * eliding everything left into it.
 */
#include "Tavrel/shell/widgets/ElidedLines.h"

#include <QFontMetrics>
#include <QTextLayout>

namespace ElidedLines {

QStringList wrap(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The rest runs to the end of the text, not just of this line, so the ellipsis appears
        // when more follows than fits; simplified() turns line breaks into spaces first.
        if (lines.size() == maxLines - 1) {
            // Only spaces or line breaks past the earlier lines: no last line.
            const QString rest = text.mid(line.textStart()).simplified();
            if (!rest.isEmpty())
                lines.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    if (lines.isEmpty())
        lines.append(QString());
    return lines;
}

} // namespace ElidedLines
