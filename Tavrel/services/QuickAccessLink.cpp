#include "Tavrel/services/QuickAccessLink.h"

namespace {

const QString host = QStringLiteral("quick-access");

} // namespace

namespace QuickAccessLink {

QString link()
{
    return QStringLiteral("tavrel://") + host;
}

bool matches(const QString &link)
{
    // Read as written: QUrl would lower the case of the scheme and host.
    for (const QString &scheme : {QStringLiteral("tavrel://"), QStringLiteral("zefra://")}) {
        if (!link.startsWith(scheme))
            continue;
        const QString rest = link.mid(scheme.size());
        return rest == host || rest == host + QLatin1Char('/');
    }
    return false;
}

QString command(const QString &program)
{
    // Quoted only when needed, in single quotes (a quote inside closes,
    // escapes and reopens them): GNOME splits the command as a shell would.
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+");
    bool quoted = program.isEmpty();
    for (const QChar c : program)
        quoted = quoted || !plain.contains(c);
    QString word = program;
    if (quoted)
        word = QLatin1Char('\'') + QString(program).replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
               QLatin1Char('\'');
    return word + QLatin1Char(' ') + link();
}

} // namespace QuickAccessLink
