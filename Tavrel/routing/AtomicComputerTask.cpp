/*
 * Extracts the application name from a sentence that asks only to open one application.
 * applicationQuery() folds and trims the text, matches it whole against a pattern of opening verbs
 * in several languages, then rejects names that look like more than one request. A doubt at any
 * step gives no value.
 */
#include "Tavrel/routing/AtomicComputerTask.h"

#include "Tavrel/platform/TextUnits.h"

#include <QRegularExpression>

namespace AtomicComputerTask {

namespace {

// The second argument is a set of characters, not a sequence. Text made up only of them comes back
// empty.
QString trimmedOf(QString text, const QString &characters)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && characters.contains(text.at(start)))
        ++start;
    while (end > start && characters.contains(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// Written without accents because it is matched against folded text. The lazy group stops before a
// closing courtesy: "could you open the terminal please" captures "terminal".
const QRegularExpression &requestPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(
            "(?:(?:peux-tu|peux tu|pouvez-vous|pouvez vous|pourriez-vous|can you|could you|please|bitte|por favor|"
            "per favore)\\s+)?(?:ouvre|ouvrez|ouvrir|open|abra|abre|abrir|apra|apri|aprire|offne|offnen)\\s+"
            "(?:(?:moi|me)\\s+)?(?:(?:la|le|les|the|el|il|die|den|das)\\s+|l['’])?(.+?)"
            "(?:\\s+(?:sur ce mac|on this mac|s['’]il vous plait|s['’]il te plait|please|bitte|por favor|"
            "per favore))?")),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Matches whole words only: "safari et mail" is caught, while the "et" inside "netflix" is not.
const QRegularExpression &compoundPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\b(et|and|then|puis|ensuite|und|y|e|avec|with|dans|in|en|mit|con|sur|on|auf|to)\\b"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

} // namespace

// "Ouvre Safari." becomes "ouvre safari", then "safari". Closing punctuation has to go first, or
// it would end up in the captured name.
std::optional<QString> applicationQuery(const QString &question)
{
    QString text = TextUnits::trimmed(TextUnits::fold(question));
    text = trimmedOf(text, QStringLiteral(".!?"));

    const QRegularExpression &pattern = requestPattern();
    if (!pattern.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch() || match.capturedStart(1) < 0)
        return std::nullopt;

    const QString name = trimmedOf(match.captured(1), QStringLiteral(" \"'’«»"));
    if (name.isEmpty() || TextUnits::graphemeCount(name) >= 100)
        return std::nullopt;
    // A line break, comma or semicolon suggests a list or a second sentence.
    for (QChar c : name) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029) ||
            c == QLatin1Char(',') || c == QLatin1Char(';'))
            return std::nullopt;
    }
    const QRegularExpression &compound = compoundPattern();
    if (!compound.isValid() || compound.match(name).hasMatch())
        return std::nullopt;
    return name;
}

} // namespace AtomicComputerTask
