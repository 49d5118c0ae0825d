/*
 * Tries two files in order and accepts the first value made only of digits joined by dots. A file
 * that cannot be opened reads as empty text, which fails the same check, so the search simply
 * moves on and callers get no error.
 */
#include "Tavrel/platform/SystemVersion.h"

#include <QFile>
#include <QRegularExpression>

namespace {

bool isNumericVersion(const QString &text)
{
    // "12" and "12.7" match; "trixie/sid", "12." and empty text do not.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return pattern.match(text).hasMatch();
}

// Both files are a few bytes; anything longer is not what we look for.
QString readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096));
}

} // namespace

namespace SystemVersion {

QString current(const QString &debianVersionPath, const QString &osReleasePath)
{
    const QString debian = readSmallFile(debianVersionPath).trimmed();
    if (isNumericVersion(debian))
        return debian;
    const QStringList lines = readSmallFile(osReleasePath).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.startsWith(QStringLiteral("VERSION_ID=")))
            continue;
        // 11 is the length of "VERSION_ID=".
        QString value = line.mid(11).trimmed();
        // The size test keeps a lone quote from counting as both ends. "12" in quotes has four
        // characters, and the middle two remain.
        if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) &&
            value.endsWith(value.front()))
            value = value.mid(1, value.size() - 2);
        if (isNumericVersion(value))
            return value;
    }
    return QStringLiteral("0");
}

} // namespace SystemVersion
