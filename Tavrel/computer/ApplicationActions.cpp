/*
 * Carries out three actions that share one path: read the arguments, work out exactly what they
 * name, ask for approval, act, then return a text result. A refusal raises CancellationError and
 * other failures raise BridgeError, so a returned result means the action went through. openApp
 * goes through prepareLaunch before the dialog and start after it, so what the user approves is
 * what gets started. openApp and openURL both clear the numbered elements in the shared interface
 * state, and openApp also sets its target. The address opener is process-wide and empty unless
 * setUrlOpenerForTesting fills it.
 */
#include "Tavrel/computer/ApplicationActions.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/InstalledApplications.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/computer/RememberedPermission.h"
#include "Tavrel/platform/AccessibilityTree.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/DesktopOpener.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/platform/UserPrograms.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QRegularExpression>

#include <QCoroFuture>

#include <memory>

namespace ApplicationActions {
namespace {

// Returned by reference, so setUrlOpenerForTesting can assign into it; an empty function sends
// openURL to the desktop.
UrlOpener &urlOpenerOverride()
{
    static UrlOpener opener;
    return opener;
}

// Turns the opener's callback into something a coroutine can await. The promise is shared because
// QPromise can't be copied and the callback may need it after open() has returned.
QCoro::Task<bool> openWithDesktop(const QUrl &url)
{
    // Without a GUI application (the scheduler) there is no desktop to ask.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        co_return false;
    // The opener's own status says whether a program took the address
    // (xdg-open fails where none does): a start that is not waited for, as a
    // service of the manager or through Qt, leaves it unheard.
    auto handled = std::make_shared<QPromise<bool>>();
    QFuture<bool> taken = handled->future();
    handled->start();
    // Lives in the coroutine's frame, so it stays alive throughout the await below.
    QObject context;
    DesktopOpener::open(url, &context, [handled](bool opened) {
        handled->addResult(opened);
        handled->finish();
    });
    co_return co_await taken;
}

// What openApp starts: the entry, its identifier and its command.
struct Launch {
    QString identifier;
    QString name;
    QString desktopFile;
    QStringList command;
    QString workingDirectory;
};

// Settles everything about the launch before the user is asked, and throws when no single entry
// can be started directly. Several matches without a designated one stop here, before the key is
// tried as an identifier.
Launch prepareLaunch(const QString &key)
{
    const QList<InstalledApplications::App> matches = InstalledApplications::matching(key);
    const std::optional<InstalledApplications::App> designated = InstalledApplications::resolve(key, matches);
    if (matches.size() > 1 && !designated)
        throw BridgeError(L("Plusieurs applications correspondent. Précisez "
                            "l’application à ouvrir."));

    // The key is first tried as an identifier. If it names no entry, the designated match supplies
    // both the entry and the identifier, so a launch found by name still reports the bundleID.
    QString identifier = key;
    std::optional<DesktopEntry> entry = InstalledApplications::entry(key);
    if (!entry && designated) {
        identifier = designated->bundleID;
        entry = InstalledApplications::entry(identifier);
    }
    if (!entry)
        throw BridgeError(L("Application introuvable."));

    const QString language = AppLanguage::current();
    Launch launch;
    launch.identifier = identifier;
    // Falls back to the identifier, so the dialog and the error messages below have a name to
    // show.
    launch.name = entry->localizedName(language).isEmpty() ? identifier : entry->localizedName(language);
    launch.desktopFile = QFileInfo(entry->filePath).absoluteFilePath();
    if (entry->terminal)
        throw BridgeError(L("%@ s’ouvre dans un terminal : ouvrez-la vous-même.", launch.name));
    const std::optional<QStringList> command = entry->command(language);
    if (!command)
        throw BridgeError(L("%@ ne peut pas être ouverte sans interpréteur de commandes.", launch.name));
    launch.command = *command;
    // A directory that is empty, absent or not a directory gives way to the home folder rather
    // than failing the launch.
    launch.workingDirectory = !entry->workingDirectory.isEmpty() && QFileInfo(entry->workingDirectory).isDir()
                                  ? entry->workingDirectory
                                  : QDir::homePath();
    return launch;
}

// Starts the program for the user (outliving us), with the variable that
// tells which desktop entry it was started from.
QCoro::Task<qint64> start(const Launch &launch)
{
    // The first word is the program and the rest are its arguments, so the command must hold at
    // least one word.
    const UserPrograms::Program program{
        launch.command.first(), launch.command.mid(1), launch.workingDirectory,
        {QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE=") + launch.desktopFile}};
    // The worker gets its own copy of the program and touches nothing in the coroutine's frame.
    auto started = OffThread::run([program] { return UserPrograms::start(program); });
    const std::optional<qint64> pid = co_await std::move(started);
    if (!pid)
        throw BridgeError(L("Impossible d’ouvrir %@.", launch.name));
    co_return *pid;
}

} // namespace

void install()
{
    ComputerTools::setActionHandler(ComputerAction::listApps, &listApps);
    ComputerTools::setActionHandler(ComputerAction::openApp, &openApp);
    ComputerTools::setActionHandler(ComputerAction::openURL, &openURL);
}

QCoro::Task<ComputerToolResult> listApps(ComputerTools &tools, QJsonObject args, QString provider)
{
    const QString query = ComputerTools::string(QStringLiteral("query"), args);
    // Computed before the approval, but handed over only once it is granted.
    const QList<InstalledApplications::App> matches = InstalledApplications::matching(query);
    const QString title = L("Consulter les applications");
    const QString details = L("Applications correspondant à « %@ » · %@", query, provider);
    // Named: g++ 12 leaks a task written inside co_await in a condition.
    auto approvalTask = tools.approveAction(ComputerAction::listApps, title, details, std::nullopt, std::nullopt);
    const bool approved = co_await std::move(approvalTask);
    if (!approved)
        throw CancellationError();
    QStringList lines;
    // The identifier follows the name because openApp accepts it as "bundleID", which settles the
    // choice when names are alike. No match gives an empty text.
    for (const InstalledApplications::App &app : matches)
        lines.append(app.name + QStringLiteral(" · ") + app.bundleID);
    ComputerToolResult result;
    result.text = lines.join(QLatin1Char('\n'));
    co_return result;
}

QCoro::Task<ComputerToolResult> openApp(ComputerTools &tools, QJsonObject args, QString provider)
{
    // A present identifier is never replaced by the name, even when empty.
    QString key;
    if (const auto bundleID = ComputerTools::optionalString(QStringLiteral("bundleID"), args))
        key = *bundleID;
    else if (const auto name = ComputerTools::optionalString(QStringLiteral("name"), args))
        key = *name;
    // Catches both a missing argument and an empty one.
    if (key.isEmpty())
        throw BridgeError(L("Application introuvable."));

    const Launch launch = prepareLaunch(key);
    // The rule is tied to the entry's file and the provider, while the name only labels it.
    // Cleaning the path lets "/usr/share/applications/../applications/a.desktop" and
    // "/usr/share/applications/a.desktop" share one rule.
    const RememberedPermission rule = RememberedPermission::rule(
        QStringLiteral("openApp"), QDir::cleanPath(launch.desktopFile), provider, L("Ouvrir %@", launch.name));
    const QString title = L("Ouvrir une application");
    auto approvalTask2 = tools.approveAction(ComputerAction::openApp, title, launch.name, std::nullopt, rule);
    const bool approved2 = co_await std::move(approvalTask2);
    if (!approved2)
        throw CancellationError();
    // The run may have been cancelled while the dialog was open; this is the last check before
    // something starts.
    tools.cancellation().throwIfCancelled();

    auto startTask = start(launch);
    const qint64 pid = co_await std::move(startTask);
    InterfaceState &state = tools.interfaceState();
    // Reached only when the start succeeded, so a failed launch leaves the previous target in
    // place.
    state.setTarget(qint32(pid), launch.identifier, launch.name);
    // Numbers of an earlier inspection no longer apply to the new target.
    state.elements.clear();

    // A look at one moment, not a verdict on the launch: a program that passes the request to an
    // instance already running and exits can give "running: false".
    const bool running = AccessibilityTree::processRuns(qint32(pid));
    ComputerToolResult result;
    result.text = QStringLiteral("Opened application: ") + launch.name + QStringLiteral("\nbundleID: ") +
                  launch.identifier + QStringLiteral("\nrunning: ") +
                  (running ? QStringLiteral("true") : QStringLiteral("false"));
    result.displayText = L("Application ouverte : %@", launch.name);
    co_return result;
}

QCoro::Task<ComputerToolResult> openURL(ComputerTools &tools, QJsonObject args, QString provider)
{
    const QString address = ComputerTools::string(QStringLiteral("url"), args);
    // Strict parsing makes a malformed address invalid instead of quietly repairing it into one
    // the user did not see.
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // An address without a host is no web page, whatever its scheme says.
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) || url.host().isEmpty())
        throw BridgeError(L("Adresse web invalide."));

    const RememberedPermission rule = RememberedPermission::rule(QStringLiteral("openURL"), ruleTarget(url), provider,
                                                                 L("Ouvrir des pages sur %@", writtenHost(address)));
    const QString title = L("Ouvrir une adresse web");
    auto approvalTask3 = tools.approveAction(ComputerAction::openURL, title, address, std::nullopt, rule);
    const bool approved3 = co_await std::move(approvalTask3);
    if (!approved3)
        throw CancellationError();
    tools.cancellation().throwIfCancelled();

    const UrlOpener &opener = urlOpenerOverride();
    bool opened = false;
    if (opener) {
        opened = opener(url);
    } else {
        auto openTask = openWithDesktop(url);
        opened = co_await std::move(openTask);
    }
    // Both routes end here, so an opener's refusal and a desktop failure give the same error.
    if (!opened)
        throw BridgeError(L("Impossible d’ouvrir cette adresse."));
    // The page may change the window: its numbered elements are stale.
    tools.interfaceState().elements.clear();
    ComputerToolResult result;
    result.text = L("Adresse ouverte.");
    co_return result;
}

void setUrlOpenerForTesting(UrlOpener opener)
{
    urlOpenerOverride() = std::move(opener);
}

QString ruleTarget(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

QString writtenHost(const QString &address)
{
    const qsizetype start = address.indexOf(QLatin1String("://"));
    if (start < 0)
        return {};
    QString authority = address.mid(start + 3);
    // Cut first, so that an "@" or ":" in the path, query or fragment isn't taken for part of the
    // authority.
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0)
        authority.truncate(end);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives "::1". Without a
    // closing bracket, the rest is returned.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        return close >= 0 ? authority.mid(1, close - 1) : authority.mid(1);
    }
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    return colon >= 0 ? authority.left(colon) : authority;
}

} // namespace ApplicationActions
