/*
 * Exercises the updates pane through its child widgets, with a fixture whose loopback server plays
 * the release site. The tests that check or download first set up the served replies, then create
 * the TavrelUpdates object and a view on it, start a job by a click or a direct call, and poll
 * until it ends. They then compare the labels, the visibility and the enabled state of widgets
 * found by object name. A stalled reply is what freezes a job halfway, so that its intermediate
 * state can be observed.
 */
#include "Tavrel/updates/widgets/TavrelUpdatesView.h"
#include "tests/updates/UpdatesFixture.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name ending in
// _data. Inside a test the view is declared after the TavrelUpdates object it points to, so it is
// destroyed first; both are gone before cleanup() drops the fixture.
class TavrelUpdatesViewTest : public QObject {
    Q_OBJECT
    std::unique_ptr<UpdatesFixture> m_fixture;

    UpdatesFixture &fixture() { return *m_fixture; }

    // Looks a child up by type and object name, so renaming a widget in the view breaks these
    // tests. A missing child ends the whole run through qFatal, which is why callers can
    // dereference the result without a null check.
    template <typename T> static T *part(QWidget &view, const char *name)
    {
        T *found = view.findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("missing part %s", name);
        return found;
    }

    // "present/enabled" of each control, in a fixed order.
    static QString controls(QWidget &view)
    {
        // isVisibleTo(window) asks whether the widget would show if its window did, so the result
        // does not depend on the window being on screen. A hidden parent also gives "-", and a
        // disabled parent gives "off".
        auto describe = [](QWidget *widget) {
            if (!widget->isVisibleTo(widget->window()))
                return QStringLiteral("-");
            return widget->isEnabled() ? QStringLiteral("on") : QStringLiteral("off");
        };
        // The order here has to match the columns of the expected strings in enablement_data(),
        // because the states are joined into one string and compared as a whole.
        const QStringList parts{
            describe(part<QWidget>(view, "statusRow")),    describe(part<QProgressBar>(view, "progress")),
            describe(part<QLabel>(view, "lastCheck")),     describe(part<QPushButton>(view, "checkNow")),
            describe(part<QPushButton>(view, "cancel")),   describe(part<QGroupBox>(view, "release")),
            describe(part<QPushButton>(view, "download")), describe(part<QPushButton>(view, "openVerified")),
            describe(part<QWidget>(view, "package"))};
        return parts.join(QLatin1Char(' '));
    }

private Q_SLOTS:
    // Runs before each test function and each data row, so served replies, request counts and
    // opened URLs start afresh every time.
    void init()
    {
        m_fixture = std::make_unique<UpdatesFixture>();
        if (!m_fixture->valid())
            QSKIP("openssl is needed to make the test certificate");
    }

    void cleanup() { m_fixture.reset(); }

    void enablement_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("expected");
        // status, progress, last check, check now, cancel, release, download, open, package
        QTest::newRow("first launch") << "first"
                                      << "- - - on - - - - -";
        QTest::newRow("checking") << "checking"
                                  << "on on - off on - - - -";
        QTest::newRow("a release") << "release"
                                   << "on - on on - on on - -";
        QTest::newRow("a release for a newer system") << "newer system"
                                                      << "on - on on - on off - -";
        // Read by position: status and progress on, last check on, check now off, cancel on,
        // release on, download visible but off, open and package hidden. Once verified, the
        // download button disappears and the open button and package section appear.
        QTest::newRow("downloading") << "downloading"
                                     << "on on on off on on off - -";
        QTest::newRow("verified") << "verified"
                                  << "on - on on - on - on on";
        // Opening the verified package never waits for another job.
        QTest::newRow("verified, checking again") << "verified checking"
                                                  << "on on on off on on - on on";
    }

    void enablement()
    {
        QFETCH(QString, state);
        QFETCH(QString, expected);
        const QByteArray package = fixture().package();
        fixture().serveFeed(UpdatesFixture::manifestFor(package));
        fixture().serveRelease(package);
        fixture().setOnline(true);
        // 11 is below the 12.0 that releaseSection() reads from the same kind of manifest, so the
        // release is still listed but its download button is off.
        if (state == QLatin1String("newer system"))
            fixture().systemVersion = QStringLiteral("11");
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        TavrelUpdatesView view(updates.get());
        view.resize(700, 700);
        view.show();
        // The stall must be in place before check() sends its request. Only this row skips the
        // wait below, since its job cannot finish by itself.
        if (state == QLatin1String("checking"))
            fixture().server.respond("GET", QStringLiteral("/feed.json"), LoopbackHttpServer::Reply::stalled());
        if (state != QLatin1String("first")) {
            updates->check();
            if (state != QLatin1String("checking"))
                QTRY_VERIFY_WITH_TIMEOUT(!updates->busy(), 60000);
        }
        // Set only after the check has ended and before the click, so the release is known and the
        // download is the job that hangs.
        if (state == QLatin1String("downloading"))
            fixture().server.respond("GET", QStringLiteral("/releases/Tavrel-1.2.0.deb"),
                                     LoopbackHttpServer::Reply::stalled());
        if (state == QLatin1String("downloading") || state.startsWith(QLatin1String("verified"))) {
            QTest::mouseClick(part<QPushButton>(view, "download"), Qt::LeftButton);
            if (state.startsWith(QLatin1String("verified")))
                QTRY_VERIFY_WITH_TIMEOUT(updates->verifiedDownload().has_value(), 60000);
        }
        // The feed answered the first check normally; stalling it now leaves the second check
        // running while the verified package from the first round is still there.
        if (state == QLatin1String("verified checking")) {
            fixture().server.respond("GET", QStringLiteral("/feed.json"), LoopbackHttpServer::Reply::stalled());
            QTest::mouseClick(part<QPushButton>(view, "checkNow"), Qt::LeftButton);
        }
        QCOMPARE(controls(view), expected);
        QCOMPARE(part<QCheckBox>(view, "automaticChecks")->isChecked(), false);
        // Applies to the rows with a stalled reply. Cancelling is the way such a job ends, and it
        // must leave the cancelled text in the status label.
        if (updates->busy()) {
            QTest::mouseClick(part<QPushButton>(view, "cancel"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!updates->busy(), 60000);
            QCOMPARE(part<QLabel>(view, "status")->text(), TavrelUpdates::cancelledText());
        }
    }

    void releaseSection()
    {
        const QByteArray package = fixture().package();
        fixture().serveFeed(UpdatesFixture::manifestFor(package));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        TavrelUpdatesView view(updates.get());
        // The view is never shown in this test; the click is sent straight to the button, and
        // label texts can be read from a hidden window.
        QTest::mouseClick(part<QPushButton>(view, "checkNow"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!updates->busy(), 60000);
        QCOMPARE(part<QGroupBox>(view, "release")->title(), QStringLiteral("Tavrel 1.2.0"));
        QCOMPARE(part<QLabel>(view, "notes")->text(), QStringLiteral("Corrections diverses."));
        QCOMPARE(part<QLabel>(view, "requirement")->text(), QStringLiteral("Debian 12.0 ou version ultérieure"));
        QCOMPARE(part<QLabel>(view, "installedVersion")->text(), QStringLiteral("1.0.0"));
    }

    void notes_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("expected");
        QTest::newRow("the interface language") << QStringList{"it", "en"} << "it";
        QTest::newRow("English when missing") << QStringList{"fr", "en"} << "en";
        QTest::newRow("nothing without English") << QStringList{"fr", "de"} << "";
    }

    void notes()
    {
        QFETCH(QStringList, languages);
        QFETCH(QString, expected);
        QMap<QString, QString> notes;
        // Each language is its own text, so the result names the entry that was picked: with "it"
        // requested, {it, en} gives "it" and {fr, en} falls back to "en".
        for (const QString &language : languages)
            notes.insert(language, language);
        QCOMPARE(TavrelUpdatesView::notesText(notes, QStringLiteral("it")), expected);
    }

    void turningAutomaticOnChecksWhenDue()
    {
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        TavrelUpdatesView view(updates.get());
        // The preference is compared without waiting, so the toggle has to store it synchronously.
        // The check it starts is asynchronous and is awaited through the request count.
        part<QCheckBox>(view, "automaticChecks")->setChecked(true);
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("updateAutomaticChecks")), true);
        QTRY_COMPARE(fixture().feedRequests(), 1);
        // The first check has to be over before the box is toggled again; otherwise a missing
        // second request could just mean that one was still running.
        QTRY_VERIFY_WITH_TIMEOUT(!updates->busy(), 60000);
        part<QCheckBox>(view, "automaticChecks")->setChecked(false);
        part<QCheckBox>(view, "automaticChecks")->setChecked(true);
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("updateAutomaticChecks")), true);
        // Runs the event loop for a moment so that an unwanted second request would reach the
        // server and be counted. The count stays at 1 because a check has just been made.
        QTest::qWait(50);
        QCOMPARE(fixture().feedRequests(), 1);
    }

    void verifiedPackageIsOpenedAndItsCommandCopied()
    {
        const QByteArray package = fixture().package();
        fixture().serveFeed(UpdatesFixture::manifestFor(package));
        fixture().serveRelease(package);
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        TavrelUpdatesView view(updates.get());
        view.resize(700, 900);
        view.show();
        updates->check();
        QTRY_VERIFY_WITH_TIMEOUT(!updates->busy(), 60000);
        updates->download();
        QTRY_VERIFY_WITH_TIMEOUT(updates->verifiedDownload().has_value(), 60000);
        const QString path = *updates->verifiedDownload();

        QCOMPARE(part<QLabel>(view, "packagePath")->text(), QStringLiteral("Paquet vérifié : ") + path);
        QCOMPARE(part<QLabel>(view, "installCommand")->text(), QStringLiteral("sudo apt install '%1'").arg(path));
        QTest::mouseClick(part<QPushButton>(view, "copyCommand"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("sudo apt install '%1'").arg(path));

        // The spy must exist before the click, as the signal may be emitted during it. For the
        // same reason the size is polled: QSignalSpy::wait() reacts only to new emissions and
        // would miss one already recorded.
        QSignalSpy opened(updates.get(), &TavrelUpdates::opened);
        QTest::mouseClick(part<QPushButton>(view, "openVerified"), Qt::LeftButton);
        // A small package may be checked before the call returns.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 60000);
        QCOMPARE(fixture().opened.urls(), QList<QUrl>{QUrl::fromLocalFile(path)});
        QCOMPARE(part<QPushButton>(view, "openVerified")->isVisibleTo(&view), true);
        // The second signal argument tells whether the package could be opened: true here, false
        // after refuse() below. The spy keeps both emissions, hence first() here and last() there.
        QCOMPARE(opened.first().at(1).toBool(), true);
        QCOMPARE(part<QLabel>(view, "status")->text(), TavrelUpdates::verifiedText());

        // No program for packages (a bare window manager): the pane says so
        // and points at the command.
        fixture().opened.refuse();
        QTest::mouseClick(part<QPushButton>(view, "openVerified"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 2, 60000);
        QCOMPARE(opened.last().at(1).toBool(), false);
        QVERIFY(part<QWidget>(view, "statusRow")->isVisibleTo(&view));
        QCOMPARE(part<QLabel>(view, "status")->text(),
                 QStringLiteral("Aucun programme n’a pu ouvrir le paquet. Installez-le avec la commande indiquée "
                                "ci-dessous."));
        QVERIFY(part<QLabel>(view, "installCommand")->isVisibleTo(&view));
    }

    void unconfiguredBuildSaysSoAtOnce()
    {
        // Both paths point to files that do not exist, and they are set before the updates object
        // is made, so the view starts out unconfigured.
        TavrelUpdateConfiguration::setPathsForTesting(fixture().xdg.root() + QStringLiteral("/missing.json"),
                                                      fixture().xdg.root() + QStringLiteral("/missing.txt"));
        Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        TavrelUpdatesView view(updates.get());
        view.show();
        QVERIFY(part<QWidget>(view, "statusRow")->isVisibleTo(&view));
        QCOMPARE(part<QLabel>(view, "status")->text(), TavrelUpdates::notConfiguredText());
        // The stored preference is true, yet the box is disabled and unchecked: it shows that
        // automatic checks are not in effect, not what was saved. Check now stays enabled.
        QCOMPARE(part<QCheckBox>(view, "automaticChecks")->isEnabled(), false);
        QCOMPARE(part<QCheckBox>(view, "automaticChecks")->isChecked(), false);
        QCOMPARE(part<QPushButton>(view, "checkNow")->isEnabled(), true);
    }

    void missingVersionShowsADash()
    {
        // The version is the middle value and is left null. It is replaced before the view is
        // built because the label is read right after construction, with no event loop run in
        // between.
        BundleInfo::setForTesting(
            BundleInfo::Values{QStringLiteral("app.zefra.local"), QString(), QStringLiteral("1")});
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        TavrelUpdatesView view(updates.get());
        QCOMPARE(part<QLabel>(view, "installedVersion")->text(), QStringLiteral("—"));
    }
};

// Supplies main() with the application object that widgets need. As the Q_OBJECT class is defined
// in a .cpp file, its moc output is included after it.
QTEST_MAIN(TavrelUpdatesViewTest)
#include "TavrelUpdatesViewTest.moc"
