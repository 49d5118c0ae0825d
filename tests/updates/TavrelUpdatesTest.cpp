/*
 * Runs TavrelUpdates through complete updates against a loopback server: check, download,
 * verification and opening. Each test gets a new UpdatesFixture, which supplies the server, the
 * signer, the clock, the network state and a record of what was opened. A typical test serves a
 * feed, lets checkedRelease() complete one check, then changes a single condition and compares the
 * status, the offer, the preferences and the downloads folder. The work goes on after a call
 * returns, so tests wait for busy() to clear, or for a signal or a request, before they read
 * results.
 */
#include "Tavrel/platform/SystemVersion.h"
#include "tests/updates/UpdatesFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits. A
// path that cannot be read gives -1, which equals no real mode, so the comparison fails visibly.
int modeOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

// Everything left under the downloads folder, recursively.
QStringList downloadsLeft()
{
    QStringList found;
    QDir cache(TavrelUpdates::cache());
    // Reads the direct entries of the cache, hidden ones included. Each download has its own
    // folder directly below it, so an empty list means that no download left a folder. A cache
    // that does not exist also gives an empty list.
    for (const QFileInfo &entry : cache.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        found.append(entry.fileName());
    return found;
}

// What a refused update must leave as it was.
struct Published {
    std::optional<TavrelUpdateManifest> available;
    std::optional<QString> verifiedDownload;
    std::optional<QDateTime> lastCheck;
    // Kept as the raw stored value, so a change of type or a value that newly appears counts as a
    // difference too.
    QJsonValue lastSuccess;

    // Three members come from the object and one from the preferences, so the comparison notices a
    // refused update that altered either the memory or the stored state.
    static Published of(const TavrelUpdates &updates)
    {
        return {updates.available(), updates.verifiedDownload(), updates.lastCheck(),
                Preferences::standard().value(QStringLiteral("updateLastSuccess"))};
    }
    bool operator==(const Published &) const = default;
};

} // namespace

class TavrelUpdatesTest : public QObject {
    Q_OBJECT
    std::unique_ptr<UpdatesFixture> m_fixture;

    // Valid between init() and cleanup() only; outside them the pointer is empty.
    UpdatesFixture &fixture() { return *m_fixture; }

    // Runs the event loop until the work ends, for a minute at most. On a timeout the macro leaves
    // just this helper: the failure is recorded and the calling test goes on.
    void waitIdle(TavrelUpdates &updates) { QTRY_VERIFY_WITH_TIMEOUT(!updates.busy(), 60000); }

    // A check that found the release of `package`.
    std::unique_ptr<TavrelUpdates> checkedRelease(const QByteArray &package)
    {
        // The feed and the network state have to be in place before check(). Only the feed is
        // served here, so a test that downloads must also provide the package. The object is
        // returned whatever the check found, and callers look at available() themselves.
        fixture().serveFeed(UpdatesFixture::manifestFor(package));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->check();
        waitIdle(*updates);
        return updates;
    }

private Q_SLOTS:
    void init()
    {
        m_fixture = std::make_unique<UpdatesFixture>();
        // QSKIP inside init() skips the test that was about to run, so a machine without openssl
        // reports skips and not failures.
        if (!m_fixture->valid())
            QSKIP("openssl is needed to make the test certificate");
    }

    // The TavrelUpdates objects are locals of the tests, so they are gone, even after a failed
    // comparison, before the fixture they work with is destroyed.
    void cleanup() { m_fixture.reset(); }

    void newerReleaseIsDownloadedVerifiedAndOpened()
    {
        const QByteArray package = fixture().package();
        QVERIFY(!package.isEmpty());
        fixture().serveRelease(package);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        QCOMPARE(updates->status(), TavrelUpdates::availableText());
        QVERIFY(updates->available());
        QCOMPARE(updates->available()->version, QStringLiteral("1.2.0"));
        QCOMPARE(updates->status(), TavrelUpdates::availableText());
        // The time of the check comes from the fixture's clock, so it can be compared exactly.
        QCOMPARE(updates->lastCheck(), fixture().clock);
        QVERIFY(updates->canInstall());

        updates->download();
        // No event loop has run since the call, so download() itself must set the busy state and
        // the status before it returns.
        QVERIFY(updates->busy());
        QCOMPARE(updates->status(), TavrelUpdates::downloadingText());
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::verifiedText());
        QVERIFY(updates->verifiedDownload());
        const QString path = *updates->verifiedDownload();
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Tavrel-1.2.0.deb"));
        // Expected layout: the cache, then one folder per download with a name in capitals, then
        // the package under the file name from the manifest's url.
        const QString folder = QFileInfo(path).path();
        QCOMPARE(QFileInfo(folder).path(), TavrelUpdates::cache());
        QCOMPARE(QFileInfo(folder).fileName(), QFileInfo(folder).fileName().toUpper());
        // Both folders are open to their owner alone and the package can be read and written by
        // its owner alone. The modes are compared exactly, so a wider one fails.
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(TavrelUpdates::cache()), 0700);
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(UpdatesFixture::readFile(path), package);

        // The spy has to exist before openVerified(), because the signal may be sent during that
        // call. It carries the path and whether opening succeeded.
        QSignalSpy opened(updates.get(), &TavrelUpdates::opened);
        updates->openVerified();
        // A small package may be checked before the call returns.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 60000);
        QCOMPARE(fixture().opened.urls(), QList<QUrl>{QUrl::fromLocalFile(path)});
        QCOMPARE(opened.first().at(0).toString(), path);
        QCOMPARE(opened.first().at(1).toBool(), true);
        // Opening changes nothing the pane shows: the package stays offered.
        QCOMPARE(updates->status(), TavrelUpdates::verifiedText());
        QCOMPARE(updates->verifiedDownload(), path);
        QVERIFY(!updates->busy());
    }

    void openingWhileAnotherCheckRuns()
    {
        const QByteArray package = fixture().package();
        fixture().serveRelease(package);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        updates->download();
        waitIdle(*updates);
        QVERIFY(updates->verifiedDownload());
        // A reply that stalls keeps the second check running for as long as the test needs, so
        // opening is tried while busy() is true.
        fixture().server.respond("GET", QStringLiteral("/feed.json"), LoopbackHttpServer::Reply::stalled());
        updates->check();
        QVERIFY(updates->busy());
        QSignalSpy opened(updates.get(), &TavrelUpdates::opened);
        updates->openVerified();
        // A small package may be checked before the call returns.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 60000);
        QCOMPARE(fixture().opened.urls().size(), 1);
        // The stalled feed never completes the check, so it has to be cancelled before waiting for
        // idle.
        updates->cancel();
        waitIdle(*updates);
    }

    // These paths need not exist: only the text of the command is tested. Each one would be split,
    // expanded or cut short by a shell if its quoting were incomplete.
    void installCommand_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("a plain path") << "/home/ana/.cache/Zefra/Updates/A1/Tavrel-1.2.0.deb";
        QTest::newRow("blanks") << "/home/ana maria/.cache/Tavrel 1.2.0.deb";
        QTest::newRow("a single quote") << "/home/o'neil/Tavrel-1.2.0.deb";
        QTest::newRow("shell syntax") << "/tmp/$(touch pwned);`id`;\"x\"&&|*?~/Tavrel.deb";
        QTest::newRow("a line feed") << "/tmp/a\nb/Tavrel.deb";
    }

    void installCommand()
    {
        QFETCH(QString, path);
        const QString command = TavrelUpdates::installCommand(path);
        // The prefix is checked and then cut off, so the shell below receives the quoted path
        // alone and no installation is run.
        const QString prefix = QStringLiteral("sudo apt install ");
        QVERIFY(command.startsWith(prefix));
        // A real shell reads the quoted path back as one argument, the same
        // characters, with nothing run on the way.
        QProcess shell;
        // Were the "touch pwned" in the path ever run, its file would land in this folder, where
        // the last assertion looks for it.
        shell.setWorkingDirectory(fixture().xdg.root());
        // "set --" turns the quoted text into positional parameters, and printf reports their
        // number and the first one. Without quotes, "/home/ana maria/.cache/Tavrel 1.2.0.deb"
        // would give 3 and "/home/ana" in place of 1 and the whole path.
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("set -- ") + command.mid(prefix.size()) +
                                               QStringLiteral("; printf '%s|%s' \"$#\" \"$1\"")});
        QVERIFY(shell.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), QStringLiteral("1|") + path);
        QVERIFY(!QFile::exists(fixture().xdg.root() + QStringLiteral("/pwned")));
    }

    // A repeated download must neither reuse nor remove the folder of the one before it, since the
    // earlier package may still be in use elsewhere.
    void twoDownloadsUseTwoFolders()
    {
        const QByteArray package = fixture().package();
        fixture().serveRelease(package);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        updates->download();
        waitIdle(*updates);
        // An absent path becomes an empty string, which the check below reports as a failure
        // instead of reading an empty optional.
        const QString first = updates->verifiedDownload().value_or(QString());
        updates->download();
        waitIdle(*updates);
        const QString second = updates->verifiedDownload().value_or(QString());
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QVERIFY(first != second);
        QVERIFY(QFile::exists(first));
    }

    // The rows fall into two groups: bytes that do not match the manifest, and packages that match
    // it exactly but hold the wrong contents.
    void refusedDownloads_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("a changed byte at the same size") << "byte";
        QTest::newRow("a body cut short") << "short";
        QTest::newRow("one byte over") << "over";
        QTest::newRow("another control version") << "version";
        QTest::newRow("another package name") << "package";
        QTest::newRow("another architecture") << "architecture";
        QTest::newRow("the executable a symbolic link") << "link";
    }

    void refusedDownloads()
    {
        QFETCH(QString, change);
        // Makes the test fail if a warning containing "unexpected" is logged: a refused package is
        // a normal outcome, not a fault of the program.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("unexpected")));
        const QByteArray good = fixture().package();
        QVERIFY(!good.isEmpty());
        UpdatePackageBuilder builder;
        // The manifest announces 1.2.0 with build 43, so a control version of 1.2.1-43 disagrees
        // with it although size and digest are right.
        if (change == QLatin1String("version"))
            builder.version = QStringLiteral("1.2.1-43");
        else if (change == QLatin1String("package"))
            builder.package = QStringLiteral("tavrel-extra");
        else if (change == QLatin1String("architecture"))
            builder.architecture = QStringLiteral("arm64");
        else if (change == QLatin1String("link"))
            builder.executableIsLink = true;
        QByteArray served = fixture().package(builder);
        QVERIFY(!served.isEmpty());
        // The manifest describes what is served, so only the package's own
        // contents can be wrong, except for the byte-level rows.
        QByteArray announced = served;
        // The exclusive or with 0x55 flips four bits, so the middle byte is certain to differ
        // while the size stays the same, leaving the size check nothing to find.
        if (change == QLatin1String("byte")) {
            served = good;
            announced = good;
            served[served.size() / 2] = char(served[served.size() / 2] ^ 0x55);
        } else if (change == QLatin1String("short")) {
            // The manifest promises the full size and the body ends 100 bytes earlier.
            announced = good;
            served = good.left(good.size() - 100);
        } else if (change == QLatin1String("over")) {
            // The body runs one byte past the promised size, and its beginning is exactly the good
            // package.
            announced = good;
            served = good + "x";
        }
        fixture().serveRelease(served);
        // The server hands out "served" while the manifest is made from "announced". They differ
        // in the byte-level rows and are the same in the others.
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(announced);
        QVERIFY(updates->available());
        // Taken after the check and before the download, so the comparison below covers the
        // download alone.
        const Published before = Published::of(*updates);

        updates->download();
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::downloadFailedText());
        // The offer survives a refused download, so it can be tried again; the downloads folder,
        // however, must be left empty.
        QCOMPARE(Published::of(*updates), before);
        QCOMPARE(downloadsLeft(), QStringList());
        QVERIFY(fixture().opened.urls().isEmpty());
    }

    void refusedChecks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("signed by another key") << "key";
        QTest::newRow("a feed over the limit") << "large";
        QTest::newRow("a missing feed") << "404";
        QTest::newRow("a feed that is not JSON") << "feed text";
        QTest::newRow("a signed manifest that is not JSON") << "manifest text";
        QTest::newRow("a manifest field of the wrong type") << "manifest type";
    }

    void refusedChecks()
    {
        QFETCH(QString, change);
        // A refused feed is an expected outcome, never logged as a fault.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("unexpected")));
        const QByteArray package = fixture().package();
        // A good check comes first, so there is an existing offer of 1.2.0 that the refused feed
        // could wrongly replace or clear.
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        QVERIFY(updates->available());
        const Published before = Published::of(*updates);
        // The clock moves on so that a refused check that wrongly stored its time would show up.
        // With the clock unchanged, the new time would equal the old one and the comparison would
        // miss it.
        fixture().clock = fixture().clock.addDays(2);

        UpdateFeedSigner stranger;
        // Newer than the current offer in both version and build, so it would replace 1.2.0 if it
        // were accepted.
        QJsonObject newer = UpdatesFixture::manifestFor(package, QStringLiteral("1.3.0"), 44);
        // The rows fail at different stages: a foreign signature, a feed that cannot be read, a
        // correctly signed payload that is not JSON, a build given as text, a body one byte over
        // the limit, and a 404 reply.
        if (change == QLatin1String("key"))
            fixture().serveFeed(newer, &stranger);
        else if (change == QLatin1String("feed text"))
            fixture().server.respond("GET", QStringLiteral("/feed.json"),
                                     LoopbackHttpServer::Reply::text(200, "{\"payload\":", "application/json"));
        else if (change == QLatin1String("manifest text"))
            fixture().server.respond("GET", QStringLiteral("/feed.json"),
                                     LoopbackHttpServer::Reply::text(
                                         200, fixture().signer.document(QByteArray("[1.3.0]")), "application/json"));
        else if (change == QLatin1String("manifest type")) {
            // The build becomes text before signing, so the signature holds and the wrong type is
            // what stops the manifest.
            newer.insert(QStringLiteral("build"), QStringLiteral("44"));
            fixture().serveFeed(newer);
        } else if (change == QLatin1String("large"))
            fixture().server.respond("GET", QStringLiteral("/feed.json"),
                                     LoopbackHttpServer::Reply::bodyOfSize(TavrelUpdates::feedLimit + 1));
        else
            fixture().server.respond("GET", QStringLiteral("/feed.json"), LoopbackHttpServer::Reply::text(404, "no"));
        updates->check();
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::checkFailedText());
        QCOMPARE(Published::of(*updates), before);
        QCOMPARE(updates->available()->version, QStringLiteral("1.2.0"));
        QCOMPARE(downloadsLeft(), QStringList());
        // The attempt is recorded all the same, so a broken feed is not
        // fetched again before a day has passed.
        QCOMPARE(Preferences::standard().string(QStringLiteral("updateLastAttempt")),
                 fixture().clock.toString(Qt::ISODateWithMs));
    }

    // The running copy is build 42. A higher build does not make up for a lower version, and a
    // higher version does not make up for a build of 42 or less.
    void notNewerOffersNothing_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("build");
        QTest::newRow("a lower version") << "0.9.0" << 50;
        QTest::newRow("the running build") << "1.2.0" << 42;
        QTest::newRow("an older build") << "1.2.0" << 41;
    }

    void notNewerOffersNothing()
    {
        QFETCH(QString, version);
        QFETCH(int, build);
        const QByteArray package = fixture().package();
        fixture().serveRelease(package);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        // A verified package is put in place first, so the test can show that a later feed with
        // nothing newer withdraws it along with the offer.
        updates->download();
        waitIdle(*updates);
        QVERIFY(updates->verifiedDownload());
        // The path is copied now because verifiedDownload() is empty after the second check.
        const QString earlier = *updates->verifiedDownload();

        fixture().serveFeed(UpdatesFixture::manifestFor(package, version, build));
        updates->check();
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::upToDateText());
        QVERIFY(!updates->available());
        QVERIFY(!updates->verifiedDownload());
        // The earlier package stays on disk; nothing here deletes it.
        QVERIFY(QFile::exists(earlier));
    }

    void tamperedAfterVerificationIsNeverOpened()
    {
        const QByteArray package = fixture().package();
        fixture().serveRelease(package);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        updates->download();
        waitIdle(*updates);
        QVERIFY(updates->verifiedDownload());
        const QString path = *updates->verifiedDownload();
        // Flipping the lowest bit of one byte keeps the size, so the package has to be verified
        // again at opening time for the change to be seen.
        QByteArray changed = package;
        changed[10] = char(changed[10] ^ 1);
        UpdatesFixture::writeFile(path, changed);

        // Created after the download has finished, so a signal it records comes from
        // openVerified().
        QSignalSpy published(updates.get(), &TavrelUpdates::changed);
        updates->openVerified();
        // Waits for the change of state, since a refused package never reaches the point of being
        // opened.
        QTRY_VERIFY_WITH_TIMEOUT(!published.isEmpty(), 60000);
        QVERIFY(fixture().opened.urls().isEmpty());
        // A package that no longer verifies is withdrawn and its folder deleted, unlike one that
        // is merely outdated, which stays on disk.
        QVERIFY(!updates->verifiedDownload());
        QCOMPARE(updates->status(), TavrelUpdates::downloadFailedText());
        QCOMPARE(downloadsLeft(), QStringList());
    }

    void newerSystemNeeded()
    {
        const QByteArray package = fixture().package();
        // Below the minimum in the manifest. The release is still reported as available, but the
        // status explains why it cannot be installed.
        fixture().systemVersion = QStringLiteral("11.9");
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        QVERIFY(updates->available());
        QCOMPARE(updates->status(), TavrelUpdates::needsNewerSystemText());
        // download() must do nothing here: it does not become busy, and the message about the
        // system stays as it was.
        updates->download();
        QVERIFY(!updates->busy());
        QCOMPARE(updates->status(), TavrelUpdates::needsNewerSystemText());
    }

    // Parts compare as numbers, so 12.10 is above 12.9, and a missing part ranks below a present
    // one, so 12.6 does not meet 12.6.1. The "0" in the last row is what SystemVersion::current()
    // gives when it finds no number, and it meets no real minimum.
    void canInstall_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<bool>("expected");
        QTest::newRow("12.10 meets 12.9") << "12.10"
                                          << "12.9" << true;
        QTest::newRow("12.6 misses 12.6.1") << "12.6"
                                            << "12.6.1" << false;
        QTest::newRow("12.6 meets 12.6") << "12.6"
                                         << "12.6" << true;
        QTest::newRow("13 meets 12.6.1") << "13"
                                         << "12.6.1" << true;
        QTest::newRow("unreadable misses 12.0") << "0"
                                                << "12.0" << false;
    }

    void canInstall()
    {
        QFETCH(QString, running);
        QFETCH(QString, minimum);
        QFETCH(bool, expected);
        // The package is never downloaded in this test, so one byte is enough to describe in a
        // manifest.
        const QByteArray package = QByteArray("p");
        QJsonObject manifest = UpdatesFixture::manifestFor(package);
        manifest.insert(QStringLiteral("minimumSystemVersion"), minimum);
        fixture().serveFeed(manifest);
        fixture().setOnline(true);
        fixture().systemVersion = running;
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        // Before a check there is no offer, hence nothing to install, whatever the system version.
        QVERIFY(!updates->canInstall());
        updates->check();
        waitIdle(*updates);
        QVERIFY(updates->available());
        QCOMPARE(updates->canInstall(), expected);
    }

    // A numeric debian_version wins because it is more precise: 12.7 against the 12 of os-release.
    // Without a number there, VERSION_ID is used, and "0" is the result when neither gives one.
    void systemVersion_data()
    {
        QTest::addColumn<QByteArray>("debian");
        QTest::addColumn<QByteArray>("osRelease");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a numeric debian_version")
            << QByteArray("12.7\n") << QByteArray("VERSION_ID=\"12\"\n") << "12.7";
        QTest::newRow("testing names its release")
            << QByteArray("trixie/sid\n") << QByteArray("NAME=\"Debian\"\nVERSION_ID=\"13\"\n") << "13";
        QTest::newRow("neither readable") << QByteArray() << QByteArray() << "0";
        QTest::newRow("no numeric version") << QByteArray("sid\n") << QByteArray("VERSION_ID=rolling\n") << "0";
    }

    void systemVersion()
    {
        QFETCH(QByteArray, debian);
        QFETCH(QByteArray, osRelease);
        QFETCH(QString, expected);
        const QString root = fixture().xdg.root();
        // An empty column means that the file is not created, so the "neither readable" row tests
        // missing files and not empty ones.
        if (!debian.isEmpty())
            UpdatesFixture::writeFile(root + QStringLiteral("/debian_version"), debian);
        if (!osRelease.isEmpty())
            UpdatesFixture::writeFile(root + QStringLiteral("/os-release"), osRelease);
        QCOMPARE(SystemVersion::current(root + QStringLiteral("/debian_version"), root + QStringLiteral("/os-release")),
                 expected);
    }

    // A day is 86400 seconds and the limit is inclusive. The rows for automatic off, offline and
    // busy use -1, never attempted, so time would allow a check and the flag alone prevents it.
    void due_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<bool>("expected");
        QTest::newRow("86,399 seconds") << true << true << false << 86399 << false;
        QTest::newRow("86,400 seconds") << true << true << false << 86400 << true;
        QTest::newRow("never attempted") << true << true << false << -1 << true;
        QTest::newRow("automatic off") << false << true << false << -1 << false;
        QTest::newRow("offline") << true << false << false << -1 << false;
        QTest::newRow("busy") << true << true << true << -1 << false;
    }

    void due()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, online);
        QFETCH(bool, busy);
        QFETCH(int, secondsAgo);
        QFETCH(bool, expected);
        const QDateTime now = fixture().clock;
        // An invalid QDateTime stands for no earlier attempt, and due() must treat that as long
        // enough ago.
        const QDateTime last = secondsAgo < 0 ? QDateTime() : now.addSecs(-secondsAgo);
        QCOMPARE(TavrelUpdates::due(automatic, online, busy, last, now), expected);
    }

    void automaticChecksFollowTheDueRule()
    {
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        fixture().setOnline(true);
        Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), true);
        // One second short of a day, so start() must not check yet. Moving the clock by one second
        // below reaches exactly 86400.
        Preferences::standard().set(QStringLiteral("updateLastAttempt"),
                                    fixture().clock.addSecs(-86399).toString(Qt::ISODateWithMs));
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->start();
        // Gives the event loop time to send a request that should not exist; without the wait a
        // count of 0 would prove nothing.
        QTest::qWait(50);
        QCOMPARE(fixture().feedRequests(), 0);
        fixture().clock = fixture().clock.addSecs(1);
        // Asks for the due rule directly, so the test does not depend on when TavrelUpdates would
        // next look at the clock by itself.
        updates->checkIfDue();
        QTRY_COMPARE(fixture().feedRequests(), 1);
        waitIdle(*updates);
        updates->stop();
    }

    // The automatic checks preference is deliberately left unset. The object still counts as
    // started, but neither the start nor a return of the network may send a request, and no status
    // is shown.
    void firstLaunchChecksNothing()
    {
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->start();
        QVERIFY(updates->started());
        QTest::qWait(50);
        // Going offline and back is the event that starts a check in
        // onlineTransitionStartsADueCheck(), where the preference is on.
        fixture().setOnline(false);
        fixture().setOnline(true);
        QTest::qWait(50);
        QCOMPARE(fixture().feedRequests(), 0);
        QVERIFY(!updates->status());
        updates->stop();
    }

    void onlineTransitionStartsADueCheck()
    {
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        // Starting twice must act as starting once. A doubled subscription could show up as a
        // second request in the counts below.
        updates->start();
        updates->start();
        QVERIFY(updates->started());
        // No network state has been reported at this point, so even a due check has to hold back.
        QTest::qWait(50);
        QCOMPARE(fixture().feedRequests(), 0);
        fixture().setOnline(true);
        QTRY_COMPARE(fixture().feedRequests(), 1);
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::availableText());
        // Further reports of the same state do not check again.
        fixture().setOnline(true);
        QTest::qWait(50);
        QCOMPARE(fixture().feedRequests(), 1);
        updates->stop();
        QVERIFY(!updates->started());
    }

    void otherIdentifiersNeverStart()
    {
        // Has to be set before the object is created and started. The version and build are the
        // usual ones, leaving the identifier as the difference.
        BundleInfo::setForTesting(
            BundleInfo::Values{QStringLiteral("app.zefra.dev"), QStringLiteral("1.0.0"), QStringLiteral("42")});
        Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), true);
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->start();
        QVERIFY(!updates->started());
        QTest::qWait(50);
        QCOMPARE(fixture().feedRequests(), 0);
        // The identifier restricts the automatic start only; a check asked for by hand still
        // reaches the feed.
        updates->check();
        QTRY_COMPARE(fixture().feedRequests(), 1);
        waitIdle(*updates);
    }

    // Automatic checks start only in the copy the package installed: a copy
    // run from the build tree carries the same identifier but checks only
    // when asked.
    void automaticStartOnlyInTheInstalledCopy_data()
    {
        // Starting needs both the identifier and the installed path: the middle rows have the
        // right identifier at another path, and the last has the right path with another
        // identifier.
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("starts");
        QTest::newRow("the installed copy") << "app.zefra.local"
                                            << "/usr/bin/tavrel" << true;
        QTest::newRow("a copy from the build tree") << "app.zefra.local"
                                                    << "/home/ana/tavrel/build/release/Tavrel/app/tavrel" << false;
        QTest::newRow("a copy beside the installed one") << "app.zefra.local"
                                                         << "/usr/local/bin/tavrel" << false;
        QTest::newRow("another identifier at the installed path") << "app.zefra.dev"
                                                                  << "/usr/bin/tavrel" << false;
    }

    void automaticStartOnlyInTheInstalledCopy()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, executable);
        QFETCH(bool, starts);
        BundleInfo::setForTesting(
            BundleInfo::Values{identifier, QStringLiteral("1.0.0"), QStringLiteral("42"), executable});
        // isInstalledCopy() looks at the path and not at the identifier. It is therefore true in
        // the last row, where nothing starts.
        QCOMPARE(BundleInfo::isInstalledCopy(), executable == QLatin1String("/usr/bin/tavrel"));
        Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), true);
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->start();
        QCOMPARE(updates->started(), starts);
        if (starts) {
            QTRY_COMPARE(fixture().feedRequests(), 1);
            waitIdle(*updates);
            updates->stop();
        }
    }

    // Nothing older than the installed package is offered, whatever the
    // running copy's own version.
    void installedPackageBoundsTheOffer_data()
    {
        // A record is dpkg's short status, a bar, then version and build. "ii" means installed and
        // "rc" removed with its settings kept, so the latter does not bound the offer. An
        // installed 1.2.0-43 equals the release and is enough to withhold it.
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("offered");
        QTest::newRow("not installed") << "" << QString() << true;
        QTest::newRow("the running version installed") << "ii |1.0.0-42" << QString() << true;
        QTest::newRow("the release itself installed") << "ii |1.2.0-43" << QString() << false;
        QTest::newRow("a later build installed") << "ii |1.2.0-44" << QString() << false;
        QTest::newRow("a newer version installed") << "ii |1.3.0-50" << QString() << false;
        QTest::newRow("removed, its settings kept") << "rc |1.3.0-50" << QString() << true;
        // A query that says more than a status line is no answer, not a fault.
        QTest::newRow("a query that says too much") << "ii |1.3.0-50"
                                                    << "head -c 8192 /dev/zero" << true;
    }

    void installedPackageBoundsTheOffer()
    {
        QFETCH(QString, record);
        QFETCH(QString, before);
        QFETCH(bool, offered);
        QTest::failOnWarning(QRegularExpression(QStringLiteral("unexpected")));
        // In the last row 8192 bytes come before the record. Had that record been believed,
        // 1.3.0-50 would have blocked the release, so the offer shows that the answer was dropped
        // as a whole.
        fixture().setInstalledPackage(record, before);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(fixture().package());
        QCOMPARE(updates->available().has_value(), offered);
        QCOMPARE(updates->status(), offered ? TavrelUpdates::availableText() : TavrelUpdates::upToDateText());
    }

    // dpkg-query runs off the interface thread: while it waits, the window
    // keeps working and shows the check as running.
    void packageQueryNeverHoldsTheInterface()
    {
        const QString hold = fixture().xdg.root() + QStringLiteral("/hold");
        // Opening a named pipe for reading blocks until a writer appears, which lets the test hold
        // the query for as long as it likes.
        QVERIFY(::mkfifo(QFile::encodeName(hold).constData(), 0600) == 0);
        // The query first waits on the pipe and then reports an installed 1.3.0-50, which is why
        // the check ends as up to date.
        fixture().setInstalledPackage(QStringLiteral("ii |1.3.0-50"), QStringLiteral("cat '%1' >/dev/null").arg(hold));
        fixture().serveFeed(UpdatesFixture::manifestFor(fixture().package()));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->check();
        // The query has started and waits on the pipe: its reader is there.
        // (QTRY evaluates its condition more than once: open only once.)
        int writer = -1;
        const auto readerWaits = [&] {
            // With O_NONBLOCK, opening for writing fails while no reader is there, so success
            // proves that the query is waiting. A second descriptor would keep the pipe open after
            // the close below, and the query would never see its end.
            if (writer < 0)
                writer = ::open(QFile::encodeName(hold).constData(), O_WRONLY | O_NONBLOCK);
            return writer >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(readerWaits(), 30000);
        // The query is still held here, so reaching these lines at all shows that check() did not
        // wait for it.
        QVERIFY(updates->busy());
        QCOMPARE(updates->status(), TavrelUpdates::checkingText());
        ::close(writer);
        // Closing the only writer gives cat its end of file, so the query can print its record and
        // the check can finish.
        waitIdle(*updates);
        QCOMPARE(updates->status().value_or(QString()), TavrelUpdates::upToDateText());
        QVERIFY(!updates->available());
    }

    void stopCancelsARunningCheck()
    {
        fixture().server.respond("GET", QStringLiteral("/feed.json"), LoopbackHttpServer::Reply::stalled());
        Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), true);
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->start();
        QTRY_VERIFY(updates->busy());
        // Waits until the request has reached the server, so stop() interrupts a check that is
        // really under way and not one about to begin.
        QTRY_COMPARE(fixture().feedRequests(), 1);
        updates->stop();
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::cancelledText());
        // A cancelled check is not a successful one, so no time of last check appears.
        QVERIFY(!updates->lastCheck());
        QVERIFY(!updates->started());
        // A later start begins again.
        fixture().serveFeed(UpdatesFixture::manifestFor("p"));
        // A whole day is the limit of the due rule. Without it, the attempt just made could hold
        // back the automatic check that start() should bring.
        fixture().clock = fixture().clock.addDays(1);
        updates->start();
        // The count includes the stalled request, so two means exactly one new check.
        QTRY_COMPARE(fixture().feedRequests(), 2);
        waitIdle(*updates);
        updates->stop();
    }

    void unusableDownloadsFolderFailsTheDownload()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("unexpected")));
        const QByteArray package = fixture().package();
        fixture().serveRelease(package);
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        QVERIFY(updates->available());
        // A file where the downloads folder belongs.
        QVERIFY(QDir().mkpath(QFileInfo(TavrelUpdates::cache()).path()));
        // A plain file at this path makes it impossible to create a download folder below it. It
        // is written after the check, so the offer itself is not affected.
        UpdatesFixture::writeFile(TavrelUpdates::cache(), "x");

        updates->download();
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::downloadFailedText());
        QVERIFY(!updates->verifiedDownload());
        // The folder is prepared before the network is used, so a download with nowhere to go
        // never asks for the package.
        QVERIFY(fixture().server.requestsTo(QStringLiteral("/releases/Tavrel-1.2.0.deb")).isEmpty());
    }

    void cancellingADownloadRemovesItsFolder()
    {
        const QByteArray package = fixture().package();
        std::unique_ptr<TavrelUpdates> updates = checkedRelease(package);
        fixture().server.respond("GET", QStringLiteral("/releases/Tavrel-1.2.0.deb"),
                                 LoopbackHttpServer::Reply::stalled());
        updates->download();
        // The request goes out after the download's folder has been prepared, so waiting for it
        // ensures there is something for the cancellation to remove.
        QTRY_COMPARE(fixture().server.requestsTo(QStringLiteral("/releases/Tavrel-1.2.0.deb")).size(), 1);
        updates->cancel();
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::cancelledText());
        QVERIFY(!updates->verifiedDownload());
        QCOMPARE(downloadsLeft(), QStringList());
    }

    // The network is watched from the first check, which waits for its
    // first report and then runs, never saying it is offline.
    void aCheckBeforeTheFirstReportWaitsForIt()
    {
        const QByteArray package = fixture().package();
        QVERIFY(!package.isEmpty());
        fixture().serveFeed(UpdatesFixture::manifestFor(package));
        // A borrowed pointer to the source that the network object comes to own. The network is
        // declared before the updates object and is thus destroyed after it.
        SettableNetworkReachability *source = nullptr;
        int made = 0;
        ZefraNetwork network(ZefraNetwork::SourceMaker([&] {
            ++made;
            auto reachability = std::make_unique<SettableNetworkReachability>();
            source = reachability.get();
            return reachability;
        }));
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates(&network);
        // Creating the object does not begin watching the network; the first check does, and the
        // second one below reuses the same source.
        QCOMPARE(made, 0);
        updates->check();
        updates->check();
        QCOMPARE(made, 1);
        // Until the first report the state is unknown, not offline, so neither a message nor the
        // busy state may appear.
        QCOMPARE(updates->status(), std::optional<QString>());
        QVERIFY(!updates->busy());
        source->report(true);
        // The check begins some time after the report. Waiting for idle straight away would
        // succeed at once, before anything had started.
        QTRY_VERIFY_WITH_TIMEOUT(updates->busy(), 20000);
        waitIdle(*updates);
        QCOMPARE(updates->status(), TavrelUpdates::availableText());
        // The two calls made while waiting are merged into a single check.
        QCOMPARE(fixture().feedRequests(), 1);
        QCOMPARE(made, 1);
    }

    void offlineCheckKeepsTheLastAttempt()
    {
        Preferences::standard().set(QStringLiteral("updateLastAttempt"), QStringLiteral("2026-05-01T00:00:00.000Z"));
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        // An explicit report of being offline, unlike the test above where no report had come yet,
        // so the waiting message is shown.
        fixture().setOnline(false);
        updates->check();
        QCOMPARE(updates->status(), TavrelUpdates::waitingText());
        QVERIFY(!updates->busy());
        // No request was sent, so the stored attempt must stay as it was; a new time here would
        // delay the next automatic check by a day.
        QCOMPARE(Preferences::standard().string(QStringLiteral("updateLastAttempt")),
                 QStringLiteral("2026-05-01T00:00:00.000Z"));
        QCOMPARE(fixture().feedRequests(), 0);
    }

    void missingPublisherResources_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("withConfiguration");
        // "AAAA" is well-formed Base64, so the key can be decoded and the absent configuration is
        // what this row is about.
        QTest::newRow("no configuration") << QByteArray("AAAA") << false;
        QTest::newRow("a key that is not Base64") << QByteArray("not base64!") << true;
        QTest::newRow("an empty key") << QByteArray("\n") << true;
    }

    void missingPublisherResources()
    {
        QFETCH(QByteArray, key);
        QFETCH(bool, withConfiguration);
        const QString root = fixture().xdg.root();
        UpdatesFixture::writeFile(root + QStringLiteral("/UpdatesPublicKey.txt"), key);
        if (!withConfiguration)
            QFile::remove(root + QStringLiteral("/UpdatesConfiguration.json"));
        fixture().setOnline(true);
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        updates->check();
        // Read without waiting: the resources are examined before any work starts, so check()
        // returns with the answer already set.
        QCOMPARE(updates->status(), TavrelUpdates::notConfiguredText());
        QVERIFY(!updates->busy());
        // Nothing was attempted, so nothing is recorded, and the due rule is not affected once the
        // resources are in place.
        QVERIFY(!Preferences::standard().contains(QStringLiteral("updateLastAttempt")));
    }

    void lastSuccessIsReadAtConstruction()
    {
        Preferences::standard().set(QStringLiteral("updateLastSuccess"), QStringLiteral("2026-05-02T08:30:00.000Z"));
        std::unique_ptr<TavrelUpdates> updates = fixture().makeUpdates();
        QCOMPARE(updates->lastCheck(), QDateTime(QDate(2026, 5, 2), QTime(8, 30), Qt::UTC));
        // A number where text is expected counts as no earlier check and must not raise an error.
        // A second object is made because the value is read during construction.
        Preferences::standard().set(QStringLiteral("updateLastSuccess"), 12);
        QVERIFY(!fixture().makeUpdates()->lastCheck());
    }
};

QTEST_GUILESS_MAIN(TavrelUpdatesTest)
#include "TavrelUpdatesTest.moc"
