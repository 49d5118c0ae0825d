#include "TavrelWidgets/ZefraActivityContent.h"
#include "TavrelWidgets/ZefraWidgetWindow.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/ZefraWidgetSnapshot.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/PrivateXServer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

// The real tavrel-widgets program, started as a child on a session bus and
// an X server of the test's own: what it draws is compared with the same
// widget drawn by this process from the same snapshot.
class ProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showsFiguresThenReloadsOnTheSignal();
    void showsFiguresThenReloadsOnTheSignalInside();
};

namespace {

double startOfToday()
{
    return RecordDate::fromDateTime(QDate::currentDate().startOfDay());
}

bool publish(const ZefraWidgetSnapshot &snapshot)
{
    const std::optional<QString> folder = ZefraWidgetSnapshot::folder();
    if (!folder || !QDir().mkpath(*folder))
        return false;
    // Written beside and renamed, as the application publishes it.
    QFile file(*folder + QStringLiteral("/activity.json.new"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(snapshot.encoded()) < 0)
        return false;
    file.close();
    QFile::remove(*ZefraWidgetSnapshot::file());
    return file.rename(*ZefraWidgetSnapshot::file());
}

// The child's window on the X server, found by its class; 0 while not mapped.
WId childWindow()
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--classname"), QStringLiteral("tavrel-widgets")});
    if (!search.waitForFinished(10000))
        return 0;
    const QList<QByteArray> ids = search.readAllStandardOutput().trimmed().split('\n');
    return ids.size() == 1 ? WId(ids.first().toULongLong()) : 0;
}

QImage grabbed(WId window)
{
    return QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

void ProcessTest::showsFiguresThenReloadsOnTheSignal()
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
    PrivateXServer server;
    if (!PrivateXServer::start(server))
        QSKIP("Xvfb is not installed or does not start");
    // The inner run, and the program it starts, draw on that server.
    qputenv("DISPLAY", server.display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    TAVREL_RUN_ON_PRIVATE_BUS("showsFiguresThenReloadsOnTheSignalInside", false);
}

void ProcessTest::showsFiguresThenReloadsOnTheSignalInside()
{
    TAVREL_REQUIRE_PRIVATE_BUS();
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(publish(ZefraWidgetSnapshot({ZefraWidgetDay(startOfToday(), 4, 40)}, QStringLiteral("fr"))));

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QStringLiteral(TAVREL_WIDGETS_PROGRAM),
                {QStringLiteral("--widget"), QStringLiteral("app.zefra.activity:medium")});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    auto stopChild = qScopeGuard([&child] {
        child.terminate();
        if (!child.waitForFinished(10000)) {
            child.kill();
            child.waitForFinished(10000);
        }
    });

    // The same widget drawn here, away from the child's corner.
    ZefraWidgetWindow expected(ZefraWidgetWindow::Kind::activity, WidgetFamily::medium);
    expected.move(700, 400);
    expected.show();
    QVERIFY(QTest::qWaitForWindowExposed(&expected, TAVREL_TEST_WAIT_MS));
    // A reload replaces the content: always asked afresh.
    const auto calls = [&expected] { return qobject_cast<ZefraActivityContent *>(expected.content())->callsText(); };
    QCOMPARE(calls(), QStringLiteral("4"));

    WId window = 0;
    QTRY_VERIFY_WITH_TIMEOUT((window = childWindow()) != 0, 20000);
    const QImage four = grabbed(expected.winId());
    QVERIFY(!four.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(window), four, 20000);

    // A new publication and its signal: both redraw with the new figures.
    QVERIFY(publish(ZefraWidgetSnapshot({ZefraWidgetDay(startOfToday(), 5, 50)}, QStringLiteral("fr"))));
    QVERIFY(QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
        QStringLiteral("/app/zefra/widgets"), QStringLiteral("app.zefra.widgets"), QStringLiteral("ReloadTimelines"))));
    QTRY_COMPARE_WITH_TIMEOUT(calls(), QStringLiteral("5"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(grabbed(expected.winId()) != four, 20000);
    const QImage five = grabbed(expected.winId());
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(window), five, 20000);
    QCOMPARE(child.state(), QProcess::Running);
}

QTEST_MAIN(ProcessTest)
#include "ProcessTest.moc"
