/*
 * Checks the three steps TavrelUpdateSecurity offers for a downloaded update: comparing size and
 * digest with the manifest, inspecting the package, and running a helper process under a deadline
 * and a cancellation token. Test files live in a folder that init() makes anew for each test. The
 * calls run inside outcome, which turns the way they end into a word the data tables can list.
 * Package rows call verifyDownload first and verifyPublisher second, with the same manifest.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/updates/TavrelUpdateSecurity.h"
#include "tests/support/TempXdg.h"
#include "tests/updates/UpdatePackageBuilder.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QTest>

#include <thread>

namespace {

// Has to equal the French message exactly; otherwise outcome returns the message itself in place
// of "refused".
const QString packageRefusedText =
    QStringLiteral("La mise à jour n’a pas pu être authentifiée. Aucun fichier ne sera ouvert.");

// A file that cannot be opened and an empty one both give an empty array.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Size and digest are taken from the bytes passed in, so what a test passes decides whether
// verifyDownload can succeed. Version 1.2.0, build 43 and amd64 are the fixed values that the
// package rows depart from.
TavrelUpdateManifest manifestOf(const QByteArray &bytes)
{
    TavrelUpdateManifest manifest;
    manifest.schema = 1;
    manifest.version = QStringLiteral("1.2.0");
    manifest.build = 43;
    manifest.architecture = QStringLiteral("amd64");
    manifest.bytes = bytes.size();
    manifest.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return manifest;
}

// "passed", "refused", "file error: …" or "cancelled".
template <typename Call> QString outcome(Call call)
{
    try {
        call();
        return QStringLiteral("passed");
    } catch (const BridgeError &error) {
        // A BridgeError with another text is returned as it is, so a failed comparison prints the
        // message.
        return error.message() == packageRefusedText ? QStringLiteral("refused") : error.message();
    } catch (const FileError &) {
        return QStringLiteral("file error");
    } catch (const CancellationError &) {
        return QStringLiteral("cancelled");
    }
}

} // namespace

class TavrelUpdatePackageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;

    // Lies inside the temporary tree, so it may be called between init() and cleanup() only.
    QString folder() const { return m_xdg->root() + QStringLiteral("/Updates/ONE"); }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        QVERIFY(QDir().mkpath(folder()));
    }
    void cleanup() { m_xdg.reset(); }

    void digest_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("as announced") << "none"
                                      << "passed";
        QTest::newRow("one byte changed at the same size") << "byte"
                                                           << "refused";
        QTest::newRow("cut short") << "short"
                                   << "refused";
        QTest::newRow("one byte over") << "over"
                                       << "refused";
    }

    void digest()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        // 3,145,745 bytes, an odd count, so a reader that works in even-sized blocks ends on a
        // partial one. The "byte" row changes offset 1,048,581, beyond the first MiB, which a
        // digest of the start alone would miss.
        QByteArray bytes(3 * 1024 * 1024 + 17, 'd');
        // Made before the change, so it goes on describing the original bytes.
        const TavrelUpdateManifest manifest = manifestOf(bytes);
        if (change == QLatin1String("byte"))
            bytes[1024 * 1024 + 5] = 'e';
        else if (change == QLatin1String("short"))
            bytes.chop(1);
        else if (change == QLatin1String("over"))
            bytes.append('d');
        const QString path = folder() + QStringLiteral("/Tavrel-1.2.0.deb");
        write(path, bytes);
        QCOMPARE(outcome([&] { TavrelUpdateSecurity::verifyDownload(path, manifest); }), expected);
        // Holds for refused rows too: hash() reports what is on disk, in lower-case hex, whatever
        // the manifest says.
        QCOMPARE(TavrelUpdateSecurity::hash(path),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }

    void package_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("as built by the release") << "none"
                                                 << "passed";
        QTest::newRow("another version") << "version"
                                         << "refused";
        QTest::newRow("another build") << "build"
                                       << "refused";
        QTest::newRow("another package") << "package"
                                         << "refused";
        QTest::newRow("another architecture") << "architecture"
                                              << "refused";
        QTest::newRow("executable is a link") << "link"
                                              << "refused";
        // A package without its executable ends in a FileError, while one whose executable is a
        // link is refused.
        QTest::newRow("no executable") << "missing"
                                       << "file error";
        QTest::newRow("leftover unpack folder") << "leftover"
                                                << "file error";
        QTest::newRow("not a package") << "garbage"
                                       << "refused";
    }

    void package()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        UpdatePackageBuilder builder;
        if (change == QLatin1String("version"))
            builder.version = QStringLiteral("1.2.1-43");
        else if (change == QLatin1String("build"))
            builder.version = QStringLiteral("1.2.0-043");
        else if (change == QLatin1String("package"))
            builder.package = QStringLiteral("tavrel-beta");
        else if (change == QLatin1String("architecture"))
            builder.architecture = QStringLiteral("arm64");
        else if (change == QLatin1String("link"))
            builder.executableIsLink = true;
        else if (change == QLatin1String("missing"))
            builder.withExecutable = false;
        const QString path = folder() + QStringLiteral("/Tavrel-1.2.0.deb");
        QVERIFY(builder.build(m_xdg->root(), path));
        // Replaced before the manifest is made, so size and digest agree with the garbage and the
        // refusal has to come from verifyPublisher.
        if (change == QLatin1String("garbage"))
            write(path, QByteArray(4096, 'g'));
        // Takes the place of the folder used for unpacking, in the package's own directory. The
        // check must then fail with a file error and leave this folder where it is.
        if (change == QLatin1String("leftover"))
            QVERIFY(QDir().mkdir(folder() + QStringLiteral("/VerifiedVolume")));
        const TavrelUpdateManifest manifest = manifestOf(contents(path));

        QCOMPARE(outcome([&] {
                     TavrelUpdateSecurity::verifyDownload(path, manifest);
                     TavrelUpdateSecurity::verifyPublisher(path, manifest);
                 }),
                 expected);
        // The unpacked copy never outlives the check (a leftover one is not ours).
        QCOMPARE(QFileInfo::exists(folder() + QStringLiteral("/VerifiedVolume")), change == QLatin1String("leftover"));
        // The package itself stays on disk after a refusal as well as after a pass.
        QVERIFY(QFileInfo::exists(path));
    }

    void tools_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("expected");
        QTest::newRow("exit 0") << "exit 0" << 45000 << false << "passed";
        QTest::newRow("exit 1") << "exit 1" << 45000 << false << "refused";
        // The shell ignores SIGTERM and loops for ever, so checkProcess has to return after 300 ms
        // without counting on that signal to end it.
        QTest::newRow("ignores SIGTERM past its deadline")
            << "trap '' TERM; while :; do sleep 1; done" << 300 << false << "refused";
        QTest::newRow("cancelled") << "while :; do sleep 1; done" << 45000 << true << "cancelled";
        // Five million bytes are far more than a pipe holds. If the output were neither read nor
        // discarded, head would block and the row would run into its deadline.
        QTest::newRow("talkative") << "head -c 5000000 /dev/zero; exit 0" << 45000 << false << "passed";
    }

    void tools()
    {
        QFETCH(QString, script);
        QFETCH(int, deadlineMs);
        QFETCH(bool, cancel);
        QFETCH(QString, expected);
        Cancellation cancellation;
        // Cancelling needs a second thread because checkProcess keeps this one busy until it
        // returns. In rows without cancel the object stays empty and is not joinable.
        std::thread canceller;
        if (cancel)
            canceller = std::thread([&cancellation] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cancellation.cancel();
            });
        const QString result = outcome([&] {
            TavrelUpdateSecurity::checkProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, false,
                                               cancellation.token(), std::chrono::milliseconds(deadlineMs));
        });
        // Joined before QCOMPARE, which may return early: destroying a joinable std::thread ends
        // the program, and the thread uses the local cancellation.
        if (canceller.joinable())
            canceller.join();
        QCOMPARE(result, expected);
    }

    void launchFailureIsAFileError()
    {
        // A tool that cannot be started is told apart from one that runs and fails: this gives
        // "file error", while "exit 1" above gives "refused".
        QCOMPARE(outcome([] { TavrelUpdateSecurity::checkProcess(QStringLiteral("/nonexistent/tool"), {}); }),
                 QStringLiteral("file error"));
    }
};

QTEST_GUILESS_MAIN(TavrelUpdatePackageTest)
#include "TavrelUpdatePackageTest.moc"
