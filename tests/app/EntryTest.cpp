/*
 * Checks how a launch is interpreted, without opening a window. The run mode is chosen from the
 * whole argument list, a widget route is read from a link, and the arguments that are links are
 * picked out for an instance already running. The first two are driven by tables: Qt Test runs the
 * check once for each row and fetches the row's columns by name, so column names and types must
 * match between a data function and its check. No state passes from one check to the next, and
 * their order is free.
 */
#include "Tavrel/app/RunMode.h"
#include "Tavrel/host/SingleInstance.h"
#include "Tavrel/usage/ZefraWidgetRoute.h"

#include <QTest>

// Makes the enum known to Qt's meta-type system, which the table columns use to store a value and
// hand it back with its type.
Q_DECLARE_METATYPE(RunMode::Kind)

class EntryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with the slot of the same name without the suffix and calls it before
    // that slot's rows. Renaming one without the other would leave the check without its table.
    void runMode_data();
    void runMode();
    void widgetRoute_data();
    void widgetRoute();
    void forwardedLinks();
};

// Each row gives a full command line, the mode it must lead to and the folder that must come with
// it. A null folder stands for a mode that takes none.
void EntryTest::runMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<RunMode::Kind>("kind");
    QTest::addColumn<QString>("root");
    using K = RunMode::Kind;
    // The program path opens each list, as in a real argument vector, so the switches under test
    // start at index 1.
    const QString exe = QStringLiteral("/usr/bin/tavrel");
    QTest::newRow("no argument") << QStringList{exe} << K::application << QString();
    QTest::newRow("scheduler alone") << QStringList{exe, "--scheduler"} << K::schedulerLoop << QString();
    // The loop takes precedence over a single pass wherever its switch stands. Here a complete
    // single-pass request comes first, yet the result is the loop, and the folder /tmp/x is
    // dropped rather than carried along.
    QTest::newRow("scheduler wins over once")
        << QStringList{exe, "--scheduler-once", "--schedule-root", "/tmp/x", "--scheduler"} << K::schedulerLoop
        << QString();
    QTest::newRow("scheduler among others")
        << QStringList{exe, "tavrel://widget/new", "--scheduler"} << K::schedulerLoop << QString();
    // This row and the next hold the same two switches in opposite order: the order makes no
    // difference to the mode or the folder.
    QTest::newRow("once then root") << QStringList{exe, "--scheduler-once", "--schedule-root", "/tmp/a"}
                                    << K::schedulerOnce << "/tmp/a";
    QTest::newRow("root then once") << QStringList{exe, "--schedule-root", "/tmp/b", "--scheduler-once"}
                                    << K::schedulerOnce << "/tmp/b";
    // A single pass needs its folder. Without one the launch falls back to the ordinary
    // application instead of failing.
    QTest::newRow("once without root") << QStringList{exe, "--scheduler-once"} << K::application << QString();
    // The folder switch is the last argument, so no value follows it and it counts as if no folder
    // had been given.
    QTest::newRow("root last") << QStringList{exe, "--scheduler-once", "--schedule-root"} << K::application
                               << QString();
    QTest::newRow("root without once") << QStringList{exe, "--schedule-root", "/tmp/c"} << K::application << QString();
    QTest::newRow("first root wins") << QStringList{exe,      "--scheduler-once", "--schedule-root",
                                                    "/tmp/1", "--schedule-root",  "/tmp/2"}
                                     << K::schedulerOnce << "/tmp/1";
    // Whatever follows the folder switch is its value, even text that reads as a switch. Index 3
    // is therefore the folder, while index 1 already asked for the single pass.
    QTest::newRow("folder looks like a switch")
        << QStringList{exe, "--scheduler-once", "--schedule-root", "--scheduler-once"} << K::schedulerOnce
        << "--scheduler-once";
    // An empty folder is still a folder given, unlike a missing one. The mode tells them apart,
    // since an empty and a null QString compare equal.
    QTest::newRow("empty folder") << QStringList{exe, "--scheduler-once", "--schedule-root", ""} << K::schedulerOnce
                                  << "";
    // From here on, near misses: switches match exactly, so another case, a value joined with an
    // equals sign or a single dash leaves the ordinary application.
    QTest::newRow("capitals") << QStringList{exe, "--SCHEDULER"} << K::application << QString();
    QTest::newRow("equals sign") << QStringList{exe, "--scheduler=1"} << K::application << QString();
    QTest::newRow("single dash") << QStringList{exe, "-scheduler"} << K::application << QString();
    QTest::newRow("once with equals root")
        << QStringList{exe, "--scheduler-once", "--schedule-root=/tmp/d"} << K::application << QString();
}

void EntryTest::runMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(RunMode::Kind, kind);
    QFETCH(QString, root);
    const RunMode mode = RunMode::choose(arguments);
    QCOMPARE(mode.kind, kind);
    QCOMPARE(mode.scheduleRoot, root);
    // The ordinary application alone needs a display, so both scheduler modes can run in a session
    // that has none.
    QCOMPARE(mode.needsDisplay(), kind == RunMode::Kind::application);

    // The same through argc/argv, as main() receives them.
    QList<QByteArray> bytes;
    for (const QString &argument : arguments)
        bytes.append(argument.toLocal8Bit());
    std::vector<char *> argv;
    // The reference is not const because argv wants writable char pointers. They point into the
    // byte arrays, which stay in the list until the call below is over.
    for (QByteArray &argument : bytes)
        argv.push_back(argument.data());
    QCOMPARE(RunMode::choose(int(argv.size()), argv.data()), mode);
}

// The link must match in scheme, host and route with nothing added. The few forms that are
// tolerated, extra slashes and a port, have their own rows below.
void EntryTest::widgetRoute_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("route"); // empty: none
    QTest::newRow("new") << "tavrel://widget/new"
                         << "new";
    QTest::newRow("zefra new") << "zefra://widget/new"
                               << "new";
    QTest::newRow("home") << "tavrel://widget/home"
                          << "home";
    QTest::newRow("statistics") << "tavrel://widget/statistics"
                                << "statistics";
    QTest::newRow("open") << "zefra://widget/open"
                          << "open";
    // Empty segments around the route are dropped, so //new// reads as new. A second real segment,
    // as in new/home below, is refused.
    QTest::newRow("slashes trimmed") << "tavrel://widget//new//"
                                     << "new";
    QTest::newRow("other host") << "tavrel://widgets/new"
                                << "";
    QTest::newRow("host in capitals") << "tavrel://WIDGET/new"
                                      << "";
    QTest::newRow("scheme in capitals") << "TAVREL://widget/new"
                                        << "";
    QTest::newRow("other scheme") << "https://widget/new"
                                  << "";
    QTest::newRow("unknown route") << "tavrel://widget/delete"
                                   << "";
    QTest::newRow("route in capitals") << "tavrel://widget/NEW"
                                       << "";
    QTest::newRow("two segments") << "tavrel://widget/new/home"
                                  << "";
    QTest::newRow("query") << "tavrel://widget/new?x=1"
                           << "";
    // The question mark alone is enough to refuse the link, even with nothing behind it.
    QTest::newRow("empty query") << "tavrel://widget/new?"
                                 << "";
    QTest::newRow("fragment") << "tavrel://widget/new#top"
                              << "";
    QTest::newRow("user") << "tavrel://me@widget/new"
                          << "";
    QTest::newRow("user and password") << "tavrel://me:pw@widget/new"
                                       << "";
    // A port is ignored, while a user name in the same part of the link is refused.
    QTest::newRow("port") << "tavrel://widget:80/new"
                          << "new";
    QTest::newRow("no path") << "tavrel://widget"
                             << "";
    // The line feed is not trimmed away, so a link that was read together with its line end gives
    // no route.
    QTest::newRow("trailing line feed") << "tavrel://widget/new\n"
                                        << "";
    QTest::newRow("not a link") << "--scheduler"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
}

void EntryTest::widgetRoute()
{
    QFETCH(QString, link);
    QFETCH(QString, route);
    const std::optional<ZefraWidgetRoute> parsed = ZefraWidgetRoutes::parse(link);
    // No route becomes a null string, which compares equal to the empty text the table uses for a
    // refused link.
    QCOMPARE(parsed ? ZefraWidgetRoutes::rawValue(*parsed) : QString(), route);
}

void EntryTest::forwardedLinks()
{
    // Only links travel to the running instance; the executable and switches stay
    // behind.
    const QStringList arguments{"tavrel://widget/new", "--scheduler", "zefra://widget/home", "file.txt",
                                "TAVREL://widget/new"};
    // The order of the links is kept. The last argument is dropped because its scheme is in
    // capitals, in line with the route table above.
    QCOMPARE(SingleInstance::applicationLinks(QStringList{"/usr/bin/tavrel"} + arguments),
             (QStringList{"tavrel://widget/new", "zefra://widget/home"}));
}

// Runs on a QCoreApplication, so these checks need no display.
QTEST_GUILESS_MAIN(EntryTest)
#include "EntryTest.moc"
