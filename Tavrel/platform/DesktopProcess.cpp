/*
 * Collects the names a process can be known by from its files in /proc, and ranks how well a given
 * identifier fits them. of() gathers desktop identifiers from the cgroup path first and then from
 * the launcher's variables, without duplicates, and adds a program name; matchRank() compares an
 * identifier with the result. Whatever cannot be read is left empty instead of being reported.
 */
#include "Tavrel/platform/DesktopProcess.h"

#include <QFile>
#include <QFileInfo>

namespace {

// /proc files are small, but a hostile environment block need not be.
constexpr qint64 procReadLimit = 256 * 1024;

QByteArray readProc(qint32 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(procReadLimit);
}

QString unescapeUnitName(QStringView text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // An escape takes four characters, so the last one at i + 3 must still lie inside the
        // text. "a\x2db" becomes "a-b"; anything malformed is copied as it stands.
        if (text[i] == u'\\' && i + 3 < text.size() && text[i + 1] == u'x') {
            bool ok = false;
            const int code = text.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                result += QChar(code);
                // Skips three characters; the loop's own step skips the fourth.
                i += 3;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

QString desktopIdOfFile(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".desktop")))
        name.chop(8);
    return name;
}

QString withoutDesktopSuffix(QString identifier)
{
    if (identifier.endsWith(QLatin1String(".desktop")))
        identifier.chop(8);
    return identifier;
}

} // namespace

namespace DesktopProcess {

std::optional<QString> applicationIdFromCgroup(QStringView cgroupPath)
{
    QStringView unit = cgroupPath;
    const qsizetype slash = unit.lastIndexOf(u'/');
    if (slash >= 0)
        unit = unit.mid(slash + 1);
    bool scope = false;
    if (unit.endsWith(u".scope")) {
        unit.chop(6);
        scope = true;
    } else if (unit.endsWith(u".service")) {
        unit.chop(8);
        // What follows the @ is the instance name of a template unit, not part of the identifier.
        const qsizetype at = unit.indexOf(u'@');
        if (at >= 0)
            unit = unit.left(at);
    } else {
        return std::nullopt;
    }
    // Dashes inside the identifier are escaped as \x2d, so a plain dash
    // always separates "app", the launcher, the identifier and the random tail.
    QList<QStringView> parts = unit.split(u'-');
    if (parts.size() < 2 || parts.first() != u"app")
        return std::nullopt;
    // For "app-gnome-org.gnome.Calculator-1234.scope" this leaves gnome, org.gnome.Calculator and
    // 1234. A scope then loses its tail, and the last part left is the identifier.
    parts.removeFirst();
    if (scope) {
        if (parts.size() < 2)
            return std::nullopt;
        parts.removeLast();
    }
    // At most a launcher and an identifier may remain. The identifier is unescaped only after the
    // split, or its own dashes would be taken for separators.
    if (parts.size() > 2 || parts.last().isEmpty())
        return std::nullopt;
    return unescapeUnitName(parts.last());
}

Identity of(qint32 pid)
{
    Identity identity;
    if (pid <= 0)
        return identity;
    const QList<QByteArray> cgroups = readProc(pid, "cgroup").split('\n');
    for (const QByteArray &line : cgroups) {
        // Each line reads "hierarchy:controllers:path", so the path follows the last colon; the
        // empty piece after the final newline has none and is skipped.
        const qsizetype colon = line.lastIndexOf(':');
        if (colon < 0)
            continue;
        if (auto id = applicationIdFromCgroup(QString::fromUtf8(line.mid(colon + 1)));
            id && !identity.desktopIds.contains(*id))
            identity.desktopIds.append(*id);
    }
    const QList<QByteArray> environment = readProc(pid, "environ").split('\0');
    for (const QByteArray &entry : environment) {
        for (const char *name : {"GIO_LAUNCHED_DESKTOP_FILE=", "BAMF_DESKTOP_FILE_HINT="}) {
            if (entry.startsWith(name)) {
                const QString id = desktopIdOfFile(QString::fromUtf8(entry.mid(qstrlen(name))));
                if (!id.isEmpty() && !identity.desktopIds.contains(id))
                    identity.desktopIds.append(id);
            }
        }
    }
    // The exe link cannot be read for a process of another user. The comm file is the substitute,
    // though the kernel cuts that name to 15 characters.
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!exe.isEmpty())
        identity.program = QFileInfo(exe).fileName();
    else
        identity.program = QString::fromUtf8(readProc(pid, "comm").trimmed());
    return identity;
}

int matchRank(const QString &identifierText, const Identity &identity, const QString &accessibleName)
{
    const QString identifier = withoutDesktopSuffix(identifierText);
    if (identifier.isEmpty())
        return -1;
    if (identity.desktopIds.contains(identifier))
        return 0;
    if (identifier.compare(accessibleName, Qt::CaseInsensitive) == 0 || identifier == identity.program)
        return 1;
    // "org.gnome.Calculator" gives "Calculator", which matches the accessible name "calculator".
    // An identifier ending in a dot gives an empty part, which must not match an empty name.
    const QString lastPart = identifier.section(u'.', -1);
    if (identifier.contains(u'.') && !lastPart.isEmpty() &&
        (lastPart.compare(accessibleName, Qt::CaseInsensitive) == 0 ||
         lastPart.compare(identity.program, Qt::CaseInsensitive) == 0))
        return 2;
    return -1;
}

} // namespace DesktopProcess
