/*
 * Turns the bytes of a desktop entry into a struct, and its Exec line into an argument list that
 * can be started without a shell. read loads a file of bounded size and hands it to parse, which
 * gathers the keys of the group and then fills the fields. Backslashes are undone in two layers,
 * which must stay in this order: the general escapes while parsing, the quoting ones in splitExec.
 * command splits first and expands field codes afterwards, so a name or path with spaces stays
 * inside one argument.
 */
#include "Tavrel/computer/DesktopEntry.h"

#include "Tavrel/platform/TextUnits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

namespace {

const QString desktopGroup = QStringLiteral("Desktop Entry");

// The escapes of a string value: \s \n \t \r \\. Any other backslash pair is
// left for the Exec quoting rules, which run afterwards.
QString unescapeString(QStringView value)
{
    QString result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A lone backslash at the very end has no partner and is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
            result.append(c);
            continue;
        }
        const QChar next = value.at(i + 1);
        switch (next.unicode()) {
        case 's':
            result.append(QLatin1Char(' '));
            break;
        case 'n':
            result.append(QLatin1Char('\n'));
            break;
        case 't':
            result.append(QLatin1Char('\t'));
            break;
        case 'r':
            result.append(QLatin1Char('\r'));
            break;
        case '\\':
            result.append(QLatin1Char('\\'));
            break;
        default:
            result.append(c);
            result.append(next);
            break;
        }
        // Steps over the second character of the pair, so two backslashes followed by "n" give one
        // backslash and an "n", not a line feed.
        ++i;
    }
    return result;
}

bool boolean(const QString &value)
{
    // Only lower-case "true" counts; "True", "1" and a missing key, which arrives here as an empty
    // string, are false.
    return value.trimmed() == QLatin1String("true");
}

// Characters that mean something to a shell; an Exec argument may hold them
// only inside double quotes.
bool isReserved(QChar c)
{
    // Blanks and the double quote are not listed because splitExec deals with them before it asks.
    // A backslash outside quotes is reserved too.
    static const QString reserved = QStringLiteral("'\\><~|&;$*?#()`\n");
    return reserved.contains(c);
}

} // namespace

std::optional<DesktopEntry> DesktopEntry::parse(const QByteArray &content)
{
    const std::optional<QString> text = TextUnits::decodeUtf8(content);
    if (!text)
        return std::nullopt;
    DesktopEntry entry;
    bool inGroup = false;
    bool sawGroup = false;
    QHash<QString, QString> values;
    for (QStringView line : QStringView(*text).split(QLatin1Char('\n'))) {
        // Without this, a file with CRLF line ends would give the type "Application\r", which
        // isLaunchable would not recognise.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'))) {
            const QString group = trimmed.mid(1, trimmed.size() - 2).toString();
            // Only the first [Desktop Entry] group counts; a repeated one is ignored.
            inGroup = group == desktopGroup && !sawGroup;
            // Updated after inGroup, which needs the old value to tell the first header from a
            // repeated one. Any other header, such as [Desktop Action new], leaves inGroup false,
            // so the Name and Exec of that group do not mix with the main ones.
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        // Works on the line rather than its trimmed form, so blanks at the end of a value are
        // kept. A line without "=" or with nothing before it is skipped.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed().toString();
        QStringView value = line.mid(equals + 1);
        // Blanks are removed before the escapes are undone, so a leading space written as \s
        // survives.
        while (!value.isEmpty() && (value.front() == QLatin1Char(' ') || value.front() == QLatin1Char('\t')))
            value = value.mid(1);
        // The first of two equal keys wins.
        if (!values.contains(key))
            values.insert(key, unescapeString(value));
    }
    if (!sawGroup)
        return std::nullopt;

    // A missing key gives an empty string, which the other methods treat as absent.
    entry.type = values.value(QStringLiteral("Type"));
    entry.name = values.value(QStringLiteral("Name"));
    entry.genericName = values.value(QStringLiteral("GenericName"));
    entry.exec = values.value(QStringLiteral("Exec"));
    entry.tryExec = values.value(QStringLiteral("TryExec"));
    entry.workingDirectory = values.value(QStringLiteral("Path"));
    entry.icon = values.value(QStringLiteral("Icon"));
    // The list usually ends with a separator: "Utility;Calculator;" gives two categories, not a
    // third empty one.
    for (const QString &category :
         values.value(QStringLiteral("Categories")).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        entry.categories.append(category.trimmed());
    entry.noDisplay = boolean(values.value(QStringLiteral("NoDisplay")));
    entry.hidden = boolean(values.value(QStringLiteral("Hidden")));
    entry.terminal = boolean(values.value(QStringLiteral("Terminal")));
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString &key = it.key();
        // "Name[fr]" has 8 characters, so mid(5, 2) gives "fr". "Name[]" has 6 and is left out.
        if (key.startsWith(QLatin1String("Name[")) && key.endsWith(QLatin1Char(']')) && key.size() > 6)
            entry.localizedNames.insert(key.mid(5, key.size() - 6), it.value());
    }
    return entry;
}

std::optional<DesktopEntry> DesktopEntry::read(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asks for one byte more than the limit, so an oversized file shows itself without being
    // loaded whole: 1,000,000 bytes pass, 1,000,001 do not.
    const QByteArray content = file.read(maximumFileSize + 1);
    if (content.size() > maximumFileSize)
        return std::nullopt;
    std::optional<DesktopEntry> entry = parse(content);
    // parse sees only bytes and leaves filePath empty; the %k code of command expands to the path
    // set here.
    if (entry)
        entry->filePath = filePath;
    return entry;
}

QString DesktopEntry::identifier(const QString &applicationsFolder, const QString &filePath)
{
    // With the folder "/usr/share/applications", the file
    // "/usr/share/applications/kde/viewer.desktop" becomes "kde-viewer".
    QString relative = QDir(applicationsFolder).relativeFilePath(filePath);
    relative.replace(QLatin1Char('/'), QLatin1Char('-'));
    if (relative.endsWith(QLatin1String(".desktop")))
        relative.chop(8);
    return relative;
}

QString DesktopEntry::localizedName(const QString &language) const
{
    if (!language.isEmpty()) {
        QStringList keys{language};
        // Drops the territory and the modifier: "pt_BR" gives "pt", "sr@latin" gives "sr".
        const QString base = language.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('@'), 0, 0);
        const QString regional = QLocale(base).name(); // "fr" → "fr_FR"
        // "fr" therefore tries "fr_FR" before "fr", while "pt_BR" tries itself and then "pt". For
        // a language Qt does not know, QLocale falls back to "C", which fails the prefix test and
        // adds nothing.
        if (!language.contains(QLatin1Char('_')) && regional.startsWith(base + QLatin1Char('_')))
            keys.prepend(regional);
        keys.append(base);
        for (const QString &key : keys) {
            // An empty translation counts as missing and the next key is tried.
            const QString value = localizedNames.value(key);
            if (!value.isEmpty())
                return value;
        }
    }
    return name;
}

bool DesktopEntry::tryExecSatisfied() const
{
    if (tryExec.isEmpty())
        return true;
    // A path is tested directly, and isFile keeps out folders, which can carry the executable bit
    // as well. A bare program name is looked up in PATH.
    if (QDir::isAbsolutePath(tryExec)) {
        const QFileInfo info(tryExec);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(tryExec).isEmpty();
}

bool DesktopEntry::isLaunchable() const
{
    // The test that touches the file system comes last. noDisplay is not considered here; a caller
    // that builds a list has to check it.
    return type == QLatin1String("Application") && !hidden && !exec.isEmpty() && tryExecSatisfied();
}

std::optional<QStringList> DesktopEntry::splitExec(const QString &exec)
{
    QStringList arguments;
    QString current;
    // Kept apart from current, which can be empty inside an argument: a pair of quotes with
    // nothing between them is a real, empty argument.
    bool inArgument = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            // The closing quote does not end the argument, only a blank does: ab"c d"e is the
            // single argument "abc de".
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < exec.size() &&
                       QStringLiteral("\"`$\\").contains(exec.at(i + 1))) {
                // Inside quotes a backslash disappears only before a double quote, backtick,
                // dollar or backslash; before anything else both characters stay.
                current.append(exec.at(++i));
            } else {
                current.append(c);
            }
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inArgument)
                arguments.append(current);
            current.clear();
            inArgument = false;
            continue;
        }
        inArgument = true;
        if (c == QLatin1Char('"')) {
            quoted = true;
            continue;
        }
        if (isReserved(c))
            return std::nullopt;
        current.append(c);
    }
    if (quoted)
        return std::nullopt;
    // The last argument has no blank after it to store it.
    if (inArgument)
        arguments.append(current);
    if (arguments.isEmpty() || arguments.first().isEmpty())
        return std::nullopt;
    return arguments;
}

std::optional<QStringList> DesktopEntry::command(const QString &language) const
{
    const std::optional<QStringList> split = splitExec(exec);
    if (!split)
        return std::nullopt;
    static const QString fileCodes = QStringLiteral("fFuUdDnNvm");
    QStringList command;
    for (const QString &argument : *split) {
        // Only a separate %i becomes two arguments; inside a longer argument the code is just
        // removed.
        if (argument == QLatin1String("%i")) {
            if (!icon.isEmpty())
                command << QStringLiteral("--icon") << icon;
            continue;
        }
        QString expanded;
        bool hadCode = false;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            const QChar c = argument.at(i);
            if (c != QLatin1Char('%')) {
                expanded.append(c);
                continue;
            }
            if (i + 1 >= argument.size())
                return std::nullopt;
            const QChar code = argument.at(++i);
            if (code == QLatin1Char('%')) {
                expanded.append(QLatin1Char('%'));
            } else if (code == QLatin1Char('c')) {
                expanded.append(localizedName(language));
            } else if (code == QLatin1Char('k')) {
                expanded.append(filePath);
            } else if (fileCodes.contains(code) || code == QLatin1Char('i')) {
                hadCode = true; // opened without files: the code stands for nothing
            } else {
                return std::nullopt;
            }
        }
        // Drops an argument made of nothing but such codes, like "%U". An argument quoted as empty
        // has no code and stays, and "--file=%f" stays as "--file=".
        if (expanded.isEmpty() && hadCode)
            continue;
        command.append(expanded);
    }
    // Expansion can remove the program itself: an Exec line of just "%f" leaves no command.
    if (command.isEmpty() || command.first().isEmpty())
        return std::nullopt;
    return command;
}
