/*
 * Checks which figures, texts and sizes the widgets show for a snapshot, and where a click sends
 * its link. Tests of figures build the content directly from a timeline entry; tests of windows
 * let them read a snapshot file from a temporary folder, which init() installs through the folder
 * resolver and so must come before any window. A click ends either in a local socket, played by a
 * test server, or in a small script used in place of xdg-open. The script notes each link in a
 * file that LinkRecorder reads back, and both the script and its folder are shared by the whole
 * run.
 */
#include "Tavrel/platform/DesktopOpener.h"
#include "TavrelWidgets/SevenDayChart.h"
#include "TavrelWidgets/ShortcutTile.h"
#include "TavrelWidgets/WidgetLanguage.h"
#include "TavrelWidgets/WidgetLinks.h"
#include "TavrelWidgets/ZefraActivityContent.h"
#include "TavrelWidgets/ZefraQuickContent.h"
#include "TavrelWidgets/ZefraWidgetWindow.h"
#include "tests/support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

// Lets the enum travel through QVariant, which addColumn() and QFETCH need. It has to stand
// outside any namespace.
Q_DECLARE_METATYPE(WidgetFamily)

namespace {

const QTimeZone zone = QTimeZone::systemTimeZone();

// Asks for the first moment of the day instead of 00:00, which does not exist in some zones on the
// day the clocks change.
double startOf(QDate date)
{
    return RecordDate::fromDateTime(date.startOfDay(zone));
}

// Read once at start, so that the tests using it share one date; the reload test asks for the date
// again.
const QDate today = QDate::currentDate();

// The time is fixed at 15:00 today and given to both the entry and the snapshot, so the results do
// not depend on the hour of the run.
ZefraTimelineEntry entryWith(QList<ZefraWidgetDay> days, const QString &language = QStringLiteral("fr"))
{
    const double now = RecordDate::fromDateTime(QDateTime(today, QTime(15, 0), zone));
    return {now, ZefraWidgetSnapshot(std::move(days), language, now)};
}

} // namespace

// Stands in for xdg-open: writes down the links the widgets hand to the
// desktop, or fails without taking them, as xdg-open does when nothing
// handles the scheme.
class LinkRecorder {
public:
    LinkRecorder()
    {
        QFile script(m_folder.filePath(QStringLiteral("xdg-open")));
        if (script.open(QIODevice::WriteOnly)) {
            // The script finds its folder from its own path. If a file named refuse lies there, it
            // exits with 4 before recording; otherwise it appends its first argument as one line
            // to opened.
            script.write("#!/bin/sh\nfolder=\"$(dirname \"$0\")\"\n"
                         "[ -e \"$folder/refuse\" ] && exit 4\n"
                         "printf '%s\\n' \"$1\" >> \"$folder/opened\"\n");
            // Closed before it is ever run: the text must be on disk, and Linux refuses to execute
            // a file still open for writing.
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        program = script.fileName();
    }

    // Lies inside m_folder, so it is valid only as long as this object lives.
    QString program;

    // A missing file means that no link has been recorded yet. Each link ends with a newline, so
    // splitting leaves an empty last piece: two links give three pieces, and the empty one is
    // skipped.
    QList<QUrl> opened() const
    {
        QFile record(m_folder.filePath(QStringLiteral("opened")));
        QList<QUrl> found;
        if (!record.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : record.readAll().split('\n'))
            if (!line.isEmpty())
                found.append(QUrl(QString::fromUtf8(line)));
        return found;
    }
    // Removes the refuse flag too, so that a test which stopped halfway does not make the next one
    // fail.
    void clear()
    {
        QFile::remove(m_folder.filePath(QStringLiteral("opened")));
        QFile::remove(m_folder.filePath(QStringLiteral("refuse")));
    }
    // The flag is the mere existence of the file; opening it for writing creates it empty.
    void refuse(bool on)
    {
        QFile flag(m_folder.filePath(QStringLiteral("refuse")));
        if (on)
            flag.open(QIODevice::WriteOnly);
        else
            flag.remove();
    }

private:
    QTemporaryDir m_folder;
};

// Why a wait for a link ended without it: the widget's own answer, when it
// gave one (the opener could not start, or its program failed).
QByteArray withoutLink(const QList<QUrl> &opened)
{
    QStringList links;
    for (const QUrl &link : opened)
        links.append(link.toString());
    return QStringLiteral("links opened: [%1]; the widget said: %2")
        .arg(links.join(QStringLiteral(", ")),
             QToolTip::isVisible() ? QToolTip::text() : QStringLiteral("nothing (the opener has not answered)"))
        .toUtf8();
}

class ContentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void figuresUseTheSystemNumberFormat_data();
    void figuresUseTheSystemNumberFormat();
    void noTodayShowsZeroAndADash();
    void sevenBarsOldestFirst();
    void sizesPerFamily_data();
    void sizesPerFamily();
    void noSnapshotInvitesToOpenTavrel_data();
    void noSnapshotInvitesToOpenTavrel();
    void tapsOpenTheirRoutes();
    void linksGoToTheRunningTavrelFirst();
    void tilesSpeakTheSnapshotsLanguage();
    void reloadSignalShowsNewFigures();
    void reloadSignalShowsNewFiguresInside();

private:
    void writeSnapshot(const ZefraWidgetSnapshot &snapshot);
    // One recorder serves the whole class; init() empties it, while m_data is replaced for each
    // test.
    LinkRecorder m_links;
    std::unique_ptr<QTemporaryDir> m_data;
};

void ContentTest::initTestCase()
{
    // Once is enough, since the script's path stays the same for all tests.
    DesktopOpener::setProgramForTesting(m_links.program);
}

void ContentTest::init()
{
    m_links.clear();
    m_data = std::make_unique<QTemporaryDir>();
    const QString folder = m_data->path();
    // The path is captured by value, so the resolver does not depend on m_data. The folder starts
    // empty, which means no snapshot until writeSnapshot() is called.
    ZefraWidgetSnapshot::setFolderResolverForTesting([folder] { return std::optional<QString>(folder); });
}

void ContentTest::cleanup()
{
    // Undoes the default locale set by the number format test, which would otherwise reach the
    // tests after it.
    QLocale::setDefault(QLocale::system());
    ZefraWidgetSnapshot::setFolderResolverForTesting({});
    WidgetLanguage::setPreferredLanguagesForTesting(std::nullopt);
    m_data.reset();
}

// Needs the resolver from init(), as folder() and file() are dereferenced. An earlier snapshot is
// overwritten, and the file is flushed and closed on return, so a reader started afterwards finds
// it complete.
void ContentTest::writeSnapshot(const ZefraWidgetSnapshot &snapshot)
{
    QVERIFY(QDir().mkpath(*ZefraWidgetSnapshot::folder()));
    QFile file(*ZefraWidgetSnapshot::file());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(snapshot.encoded());
}

void ContentTest::figuresUseTheSystemNumberFormat_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("tokens");
    QTest::newRow("en_US") << "en_US"
                           << "2,500 tokens rapportés";
    // The separator is asked of QLocale, because French grouping uses a special space that depends
    // on the locale data. The words stay French in both rows: they follow the snapshot, the digits
    // follow the locale.
    QTest::newRow("fr_FR") << "fr_FR"
                           << QString(QStringLiteral("2") + QLocale(QStringLiteral("fr_FR")).groupSeparator() +
                                      QStringLiteral("500 tokens rapportés"));
}

void ContentTest::figuresUseTheSystemNumberFormat()
{
    QFETCH(QString, locale);
    QFETCH(QString, tokens);
    // Set before the content is built, so that its texts are formatted with it.
    QLocale::setDefault(QLocale(locale));
    const ZefraActivityContent content(entryWith({ZefraWidgetDay(startOf(today), 12, 2500)}), WidgetFamily::medium);
    QCOMPARE(content.callsText(), QStringLiteral("12"));
    QCOMPARE(content.tokensText(), tokens);
}

// Two different gaps: with only yesterday recorded, calls fall to 0 and tokens to a dash; with a
// day of 3 calls but no token count, the calls stay and only the tokens become a dash.
void ContentTest::noTodayShowsZeroAndADash()
{
    const ZefraActivityContent yesterdayOnly(entryWith({ZefraWidgetDay(startOf(today.addDays(-1)), 9, 90)}),
                                             WidgetFamily::small);
    QCOMPARE(yesterdayOnly.callsText(), QStringLiteral("0"));
    QCOMPARE(yesterdayOnly.tokensText(), QStringLiteral("— tokens rapportés"));
    const ZefraActivityContent noTokens(entryWith({ZefraWidgetDay(startOf(today), 3)}), WidgetFamily::small);
    QCOMPARE(noTokens.callsText(), QStringLiteral("3"));
    QVERIFY(noTokens.tokensText().startsWith(QStringLiteral("— ")));
}

void ContentTest::sevenBarsOldestFirst()
{
    const ZefraActivityContent content(
        entryWith({ZefraWidgetDay(startOf(today.addDays(-6)), 1), ZefraWidgetDay(startOf(today.addDays(-3)), 4),
                   ZefraWidgetDay(startOf(today), 7)}),
        WidgetFamily::large);
    QVERIFY(content.chart());
    // Six days ago is bar 0, three days ago bar 3 and today bar 6; the days without a record are
    // filled with 0.
    QCOMPARE(content.chart()->calls(), (QList<qint64>{1, 0, 0, 4, 0, 0, 7}));
}

void ContentTest::sizesPerFamily_data()
{
    QTest::addColumn<WidgetFamily>("family");
    QTest::addColumn<int>("callsSize");
    QTest::addColumn<int>("chartHeight");
    // A height of 0 stands for no chart at all, as the check below maps a missing chart to 0.
    QTest::newRow("small") << WidgetFamily::small << 34 << 0;
    QTest::newRow("medium") << WidgetFamily::medium << 30 << 50;
    QTest::newRow("large") << WidgetFamily::large << 34 << 140;
}

void ContentTest::sizesPerFamily()
{
    QFETCH(WidgetFamily, family);
    QFETCH(int, callsSize);
    QFETCH(int, chartHeight);
    ZefraWidgetWindow window(ZefraWidgetWindow::Kind::activity, family);
    const ZefraActivityContent content(entryWith({ZefraWidgetDay(startOf(today), 5, 50)}), family);
    QCOMPARE(content.callsPixelSize(), callsSize);
    QCOMPARE(content.chart() ? content.chart()->height() : 0, chartHeight);
    QCOMPARE(window.size(), WidgetFamilies::size(family));
}

// Borrows the rows for their family; the two size columns are not fetched here.
void ContentTest::noSnapshotInvitesToOpenTavrel_data()
{
    sizesPerFamily_data();
}

// No snapshot is written, so the window shows the invitation in place of the chart, and a click in
// the middle of the content leads to the statistics.
void ContentTest::noSnapshotInvitesToOpenTavrel()
{
    QFETCH(WidgetFamily, family);
    ZefraWidgetWindow window(ZefraWidgetWindow::Kind::activity, family);
    auto *content = qobject_cast<ZefraActivityContent *>(window.content());
    QVERIFY(content);
    QVERIFY(content->invitation());
    QCOMPARE(content->invitation()->text(), QStringLiteral("Ouvrez Tavrel pour afficher votre activité."));
    QVERIFY(!content->chart());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    QTest::mouseClick(content, Qt::LeftButton, {}, content->rect().center());
    const QList<QUrl> statistics{QUrl(QStringLiteral("tavrel://widget/statistics"))};
    QTRY_VERIFY2(m_links.opened() == statistics, withoutLink(m_links.opened()).constData());
}

void ContentTest::tapsOpenTheirRoutes()
{
    ZefraWidgetWindow window(ZefraWidgetWindow::Kind::quick, WidgetFamily::medium);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    auto *content = qobject_cast<ZefraQuickContent *>(window.content());
    QVERIFY(content);
    QCOMPARE(content->tiles().size(), 3);
    for (ShortcutTile *tile : content->tiles())
        QVERIFY(tile->height() >= 75);
    QCOMPARE(content->tiles().at(0)->width(), content->tiles().at(2)->width());
    QTest::mouseClick(content->tiles().at(1), Qt::LeftButton, {}, content->tiles().at(1)->rect().center());
    // The first link must be recorded before the second click, because each click starts its own
    // script and the order in the file is compared below.
    QTRY_VERIFY2(m_links.opened().size() == 1, withoutLink(m_links.opened()).constData());
    QTest::mouseClick(content->header(), Qt::LeftButton, {}, content->header()->rect().center());
    const QList<QUrl> homeThenNew{QUrl(QStringLiteral("tavrel://widget/home")),
                                  QUrl(QStringLiteral("tavrel://widget/new"))};
    QTRY_VERIFY2(m_links.opened() == homeThenNew, withoutLink(m_links.opened()).constData());

    ZefraWidgetWindow small(ZefraWidgetWindow::Kind::quick, WidgetFamily::small);
    small.show();
    QVERIFY(QTest::qWaitForWindowExposed(&small, TAVREL_TEST_WAIT_MS));
    // The small family has no tiles: a click on the content itself opens the new route, the third
    // link recorded in this test.
    QVERIFY(qobject_cast<ZefraQuickContent *>(small.content())->tiles().isEmpty());
    QTest::mouseClick(small.content(), Qt::LeftButton, {}, small.content()->rect().center());
    QTRY_VERIFY2(m_links.opened().size() == 3, withoutLink(m_links.opened()).constData());
    QCOMPARE(m_links.opened().last(), QUrl(QStringLiteral("tavrel://widget/new")));
}

// A running Tavrel gets the link over its socket, as from a second launch;
// without it the desktop's handler does; when neither takes it, the widget
// says so.
void ContentTest::linksGoToTheRunningTavrelFirst()
{
    writeSnapshot(ZefraWidgetSnapshot({}, QStringLiteral("fr")));
    ZefraWidgetWindow window(ZefraWidgetWindow::Kind::quick, WidgetFamily::medium);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    ShortcutTile *tile = qobject_cast<ZefraQuickContent *>(window.content())->tiles().at(1);

    QLocalServer running;
    // listen() does not create missing directories, so the socket's parent is made first.
    QVERIFY(QDir().mkpath(QFileInfo(WidgetLinks::applicationSocket()).absolutePath()));
    QVERIFY(running.listen(WidgetLinks::applicationSocket()));
    QByteArray received;
    connect(&running, &QLocalServer::newConnection, this, [&] {
        QLocalSocket *peer = running.nextPendingConnection();
        // Appends, since the link may arrive in more than one piece; the comparison below waits
        // for the whole line with its newline.
        connect(peer, &QLocalSocket::readyRead, this, [&received, peer] { received += peer->readAll(); });
    });
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    QTRY_COMPARE(received, QByteArray("tavrel://widget/home\n"));
    QVERIFY(m_links.opened().isEmpty());

    // With nobody listening any more, the same click has to fall back to the script.
    running.close();
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    const QList<QUrl> home{QUrl(QStringLiteral("tavrel://widget/home"))};
    QTRY_VERIFY2(m_links.opened() == home, withoutLink(m_links.opened()).constData());
    QVERIFY(!QToolTip::isVisible());

    // The desktop's handler fails (xdg-open exits non-zero): said.
    m_links.refuse(true);
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), QStringLiteral("Impossible d’ouvrir Tavrel."));
    // Still the one link from the step before, as the refusing script exits without writing.
    QCOMPARE(m_links.opened().size(), 1);
    m_links.refuse(false);
}

void ContentTest::tilesSpeakTheSnapshotsLanguage()
{
    // Written before the window is made, so that its tiles are built in Spanish; the expected list
    // also fixes their order.
    writeSnapshot(ZefraWidgetSnapshot({}, QStringLiteral("es")));
    ZefraWidgetWindow window(ZefraWidgetWindow::Kind::quick, WidgetFamily::medium);
    QStringList titles;
    for (ShortcutTile *tile : qobject_cast<ZefraQuickContent *>(window.content())->tiles())
        titles << tile->text();
    QCOMPARE(titles, (QStringList{"Nueva conversación", "Casa", "Estadísticas"}));
}

void ContentTest::reloadSignalShowsNewFigures()
{
    // The slot is passed by name, so renaming it means changing this string too.
    TAVREL_RUN_ON_PRIVATE_BUS("reloadSignalShowsNewFiguresInside", false);
}

void ContentTest::reloadSignalShowsNewFiguresInside()
{
    TAVREL_REQUIRE_PRIVATE_BUS();
    writeSnapshot(ZefraWidgetSnapshot({ZefraWidgetDay(startOf(QDate::currentDate()), 4, 40)}, QStringLiteral("fr")));
    ZefraWidgetWindow window(ZefraWidgetWindow::Kind::activity, WidgetFamily::medium);
    QCOMPARE(qobject_cast<ZefraActivityContent *>(window.content())->callsText(), QStringLiteral("4"));

    // The new file is in place before the signal goes out, so a window that reads on the signal
    // finds 5 and not 4.
    writeSnapshot(ZefraWidgetSnapshot({ZefraWidgetDay(startOf(QDate::currentDate()), 5, 50)}, QStringLiteral("fr")));
    QVERIFY(QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
        QStringLiteral("/app/zefra/widgets"), QStringLiteral("app.zefra.widgets"), QStringLiteral("ReloadTimelines"))));
    // The content is fetched again on each try, because a reload replaces the object and an
    // earlier pointer would dangle.
    QTRY_COMPARE_WITH_TIMEOUT(qobject_cast<ZefraActivityContent *>(window.content())->callsText(), QStringLiteral("5"),
                              20000);
}

// Widgets need a full application object, unlike tests that run on an event loop alone.
QTEST_MAIN(ContentTest)
#include "ContentTest.moc"
