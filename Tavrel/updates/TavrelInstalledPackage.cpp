#include "Tavrel/updates/TavrelInstalledPackage.h"

#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/NumericText.h"

namespace TavrelInstalledPackage {

std::optional<QString> version(const QString &program, Cancellation::Token token)
{
    ChildProcess::Options options;
    options.program = program;
    // The status tells an installed package from one removed with its
    // configuration kept, which still has a version.
    options.arguments = {QStringLiteral("--show"), QStringLiteral("--showformat=${db:Status-Abbrev}|${Version}"),
                         QStringLiteral("tavrel")};
    options.environment = QStringList{QStringLiteral("LC_ALL=C"), QStringLiteral("PATH=/usr/bin:/bin")};
    try {
        const ChildProcess::Result result =
            ChildProcess::run(options, {}, ChildProcess::Clock::now() + std::chrono::seconds(10), 4096, token);
        if (!result.exit.succeeded())
            return std::nullopt;
        const QString text = QString::fromUtf8(result.output).trimmed();
        const qsizetype bar = text.indexOf(QLatin1Char('|'));
        if (bar < 0 || !text.startsWith(QLatin1String("ii")))
            return std::nullopt;
        const QString found = text.mid(bar + 1).trimmed();
        return found.isEmpty() ? std::nullopt : std::optional(found);
    } catch (const ChildProcessError &) {
        // Missing, stuck or too talkative: the package is not known to be there.
        return std::nullopt;
    }
}

bool isNewer(const TavrelUpdateManifest &manifest, const QString &installed)
{
    std::optional<qint64> build;
    QString upstream = installed;
    const qsizetype dash = installed.lastIndexOf(QLatin1Char('-'));
    if (dash > 0) {
        bool numeric = false;
        const qint64 revision = installed.mid(dash + 1).toLongLong(&numeric, 10);
        if (numeric) {
            build = revision;
            upstream = installed.left(dash);
        }
    }
    // A Debian epoch ("1:") is never written by our packaging; drop it.
    const qsizetype colon = upstream.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        upstream = upstream.mid(colon + 1);
    const int order = NumericText::compare(manifest.version, upstream);
    if (build)
        return manifest.build > *build && order >= 0;
    return order > 0;
}

} // namespace TavrelInstalledPackage
