/*
 * Checks how a keychain stores, reads and removes secrets and how it caches the answer to whether
 * an item holds readable text. Most tests use an in-memory keychain, where items and refusals can
 * be planted directly and the cache compared with what is stored. A gated variant holds its
 * look-up on a semaphore, so that an asynchronous read can be examined while pending and then
 * ended by an answer, a deadline or a stop. The last test repeats the basic calls against the
 * desktop's Secret Service: one slot launches the other on a private session bus, and the other
 * does the work.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/SecretServiceKeychain.h"
#include "tests/support/PrivateSessionBus.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>

using Status = Keychain::Status;
using namespace std::chrono_literals;

namespace {

// A keychain that holds every look-up until opened, as one waiting on an
// unlock prompt does.
class GatedKeychain : public MemoryKeychain {
public:
    // Both flags are written on the thread that does the look-up and read on the test's thread,
    // hence the atomics.
    std::atomic<bool> waiting{false};
    std::atomic<bool> readOnMainThread{false};
    // One call releases far more permits than a test needs, so look-ups that come after the first
    // pass straight through the gate.
    void open() { m_gate.release(1000); }

protected:
    Lookup lookupItem(const QString &service, const QString &account) override
    {
        // Recorded before waiting is set, so a test that has seen waiting become true can rely on
        // this flag being final.
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            readOnMainThread = true;
        waiting = true;
        // Blocks the calling thread until open(). Run on the main thread, this would freeze the
        // event loop, and the test could not reach its own open().
        m_gate.acquire();
        return MemoryKeychain::lookupItem(service, account);
    }

private:
    QSemaphore m_gate;
};

// How one readAsync() ended.
struct AsyncRead {
    // Stays empty while the read is pending and also when it ends in a CancellationError.
    std::optional<Keychain::Lookup> lookup;
    bool cancelled = false;
};

// The service, token and deadline are taken by value and live in the coroutine's frame across the
// suspension. The keychain and the result are references, so the caller must keep both alive until
// the read has ended.
QCoro::Task<void> readInto(Keychain &keychain, QString service, Cancellation::Token token,
                           std::chrono::milliseconds deadline, AsyncRead &result)
{
    try {
        QString account = QStringLiteral("a");
        result.lookup = co_await keychain.readAsync(std::move(service), std::move(account), token, deadline);
    } catch (const CancellationError &) {
        // Turns the exception into a flag, because a detached task has no caller to catch it.
        result.cancelled = true;
    }
}

} // namespace

class KeychainTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void presenceIsCachedUntilAWrite();
    void presenceTellsMissingRefusedAndNonUtf8Apart_data();
    void presenceTellsMissingRefusedAndNonUtf8Apart();
    void saveUpdatesInPlaceOrAdds();
    void refusalsAreReported();
    void readAsyncNeverHoldsTheCaller_data();
    void readAsyncNeverHoldsTheCaller();

    void secretService();
    void secretServiceInside();
};

void KeychainTest::presenceIsCachedUntilAWrite()
{
    MemoryKeychain keychain;
    // The cached answer has three states: yes, no, and empty for not known. Asking for it does not
    // fill it, so it is empty here until hasText() has run.
    QVERIFY(!keychain.cachedHasText("s", "a").has_value());
    QVERIFY(!keychain.hasText("s", "a"));
    // Counted after the first question, so an equal count later shows that the second one made no
    // look-up. A "no" is therefore cached just as a "yes" is.
    const int lookups = keychain.lookupCount();
    QVERIFY(!keychain.hasText("s", "a"));
    QCOMPARE(keychain.lookupCount(), lookups); // answered from the cache

    QCOMPARE(keychain.save("s", "a", "key"), Status::success);
    QVERIFY(!keychain.cachedHasText("s", "a").has_value()); // a write drops the answer
    QVERIFY(keychain.hasText("s", "a"));
    QCOMPARE(keychain.cachedHasText("s", "a"), std::optional<bool>(true));

    // Another process writing is not seen until invalidate().
    keychain.plant("s", "a", "\xff\xfe");
    // The planted bytes are not UTF-8, so a fresh look-up would say no. The yes given here can
    // come only from the cache, and invalidate() turns it into a no.
    QVERIFY(keychain.hasText("s", "a"));
    keychain.invalidate();
    QVERIFY(!keychain.hasText("s", "a"));

    QCOMPARE(keychain.remove("s", "a"), Status::success);
    QVERIFY(!keychain.hasText("s", "a"));
    // The item went with the first removal, so a second one reports notFound rather than success.
    QCOMPARE(keychain.remove("s", "a"), Status::notFound);
}

void KeychainTest::presenceTellsMissingRefusedAndNonUtf8Apart_data()
{
    // Stored bytes count only in rows where plant is true. This keeps a missing item apart from an
    // item that holds an empty secret.
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("plant");
    QTest::addColumn<bool>("refuseLookup");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("text");
    // The presence once the keychain answers again, asked without invalidate().
    QTest::addColumn<bool>("textOnceAllowed");

    QTest::newRow("missing") << QByteArray() << false << false << int(Status::notFound) << false << false;
    // The item exists but the look-up is refused, so there is no text at first. Once look-ups are
    // allowed the answer must become true, which a cached "no" would prevent.
    QTest::newRow("refused, then allowed")
        << QByteArray("key") << true << true << int(Status::failure) << false << true;
    // The byte 0xc3 opens a two-byte UTF-8 sequence, but "(" is 0x28, outside the continuation
    // range 0x80 to 0xbf. The read succeeds with its bytes, while the text is refused.
    QTest::newRow("not UTF-8") << QByteArray("ab\xc3(") << true << false << int(Status::success) << false << false;
    // An empty secret is valid text, so presence is true here, unlike in the missing row.
    QTest::newRow("empty key") << QByteArray("") << true << false << int(Status::success) << true << true;
    QTest::newRow("UTF-8") << QByteArray("clé") << true << false << int(Status::success) << true << true;
}

void KeychainTest::presenceTellsMissingRefusedAndNonUtf8Apart()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, plant);
    QFETCH(bool, refuseLookup);
    QFETCH(int, status);
    QFETCH(bool, text);
    QFETCH(bool, textOnceAllowed);

    MemoryKeychain keychain;
    if (plant)
        keychain.plant("s", "a", stored);
    keychain.refuse(MemoryKeychain::Operation::lookup, refuseLookup);
    QCOMPARE(int(keychain.read("s", "a").status), status);
    QCOMPARE(keychain.readText("s", "a").has_value(), text);
    // Clears the cache so that hasText() has to look the item up itself and cannot repeat an
    // answer left by the reads above.
    keychain.invalidate();
    QCOMPARE(keychain.hasText("s", "a"), text);
    // A refusal is no answer: nothing of it is kept.
    keychain.refuse(MemoryKeychain::Operation::lookup, false);
    QCOMPARE(keychain.hasText("s", "a"), textOnceAllowed);
}

void KeychainTest::saveUpdatesInPlaceOrAdds()
{
    MemoryKeychain keychain;
    // An update alone must not create the item; adding a missing one is left to save().
    QCOMPARE(keychain.update("s", "a", "one"), Status::notFound);
    QCOMPARE(keychain.itemCount(), 0);
    QCOMPARE(keychain.save("s", "a", "one"), Status::success);
    QCOMPARE(keychain.save("s", "a", "two"), Status::success);
    // Both saves named the same service and account, so the second replaced the first one's secret
    // instead of adding a duplicate.
    QCOMPARE(keychain.itemCount(), 1);
    QCOMPARE(keychain.readText("s", "a"), std::optional<QString>(QStringLiteral("two")));
    QCOMPARE(keychain.readText("s", "other"), std::nullopt);
}

void KeychainTest::refusalsAreReported()
{
    MemoryKeychain keychain;
    keychain.plant("s", "a", "old");
    // The item exists, so save() has to update it. When that is refused, it must report failure
    // and leave "old" stored, not go on to add a second item.
    keychain.refuse(MemoryKeychain::Operation::update);
    QCOMPARE(keychain.save("s", "a", "new"), Status::failure);
    QCOMPARE(keychain.stored("s", "a"), std::optional<QByteArray>("old"));
    // Lifts the refusal of updates, so that the next failure can come only from the refused add.
    // Nothing is stored under "t", which is why save() needs to add there.
    keychain.refuseAll(false);
    keychain.refuse(MemoryKeychain::Operation::add);
    QCOMPARE(keychain.save("t", "a", "new"), Status::failure);
    QCOMPARE(keychain.itemCount(), 1);
    keychain.refuse(MemoryKeychain::Operation::remove);
    QCOMPARE(keychain.remove("s", "a"), Status::failure);
    QVERIFY(keychain.stored("s", "a").has_value());
}

void KeychainTest::readAsyncNeverHoldsTheCaller_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("answered") << QStringLiteral("answer");
    QTest::newRow("past the deadline") << QStringLiteral("deadline");
    QTest::newRow("stopped") << QStringLiteral("cancel");
}

// The caller's thread keeps turning while the keychain waits; a deadline or
// a stop ends the read whatever the keychain does, and teaches nothing.
void KeychainTest::readAsyncNeverHoldsTheCaller()
{
    QFETCH(QString, ending);
    GatedKeychain keychain;
    keychain.plant("s", "a", "clé");
    Cancellation stop;
    AsyncRead result;
    // Ten minutes is far longer than the test waits, so in the other two rows the deadline cannot
    // be what ends the read.
    const auto deadline = ending == QLatin1String("deadline") ? 300ms : 600'000ms;

    // Returns while the read is still pending. The task keeps references to the keychain and the
    // result, which are locals of this test.
    Async::detach(readInto(keychain, QStringLiteral("s"), stop.token(), deadline, result));
    // Turns the event loop until the look-up has reached the gate. The next two checks then
    // describe a read that is certainly under way and not yet ended.
    QTRY_VERIFY(keychain.waiting);
    QVERIFY(!keychain.readOnMainThread);
    QVERIFY(!result.lookup && !result.cancelled);

    if (ending == QLatin1String("answer")) {
        keychain.open();
        QTRY_VERIFY(result.lookup);
        QCOMPARE(result.lookup->status, Status::success);
        QCOMPARE(result.lookup->secret, QByteArray("clé"));
        // A completed asynchronous read also fills the presence cache, so no further look-up is
        // needed to know the item has text.
        QCOMPARE(keychain.cachedHasText("s", "a"), std::optional<bool>(true));
    } else {
        if (ending == QLatin1String("cancel"))
            stop.cancel();
        // The gate is still shut, so only the deadline or the stop can end the read. A deadline
        // gives a look-up with status failure, a stop gives a CancellationError.
        QTRY_VERIFY(result.lookup || result.cancelled);
        if (ending == QLatin1String("cancel"))
            QVERIFY(result.cancelled);
        else
            QCOMPARE(result.lookup->status, Status::failure);
        QVERIFY(!keychain.cachedHasText("s", "a").has_value());
        // Lets the held look-up finish. Without this the wait for the pool below would not end.
        keychain.open();
    }
    // The pool has to be idle before events are processed, so that a late result has already been
    // queued and gets its chance to touch the cache.
    BackgroundPool::shared().waitForDone();
    // A late answer after the read ended changes nothing.
    QCoreApplication::processEvents();
    if (ending != QLatin1String("answer"))
        QVERIFY(!keychain.cachedHasText("s", "a").has_value());
}

void KeychainTest::secretService()
{
    // The slot is named by a string, so renaming secretServiceInside() means changing this too.
    TAVREL_RUN_ON_PRIVATE_BUS("secretServiceInside", true);
}

// Runs in its own session with a new, unlocked login keyring.
void KeychainTest::secretServiceInside()
{
    // Comes before the keychain is made, because Qt Test also calls this private slot in an
    // ordinary run.
    TAVREL_REQUIRE_PRIVATE_BUS();
    SecretServiceKeychain keychain;
    const QString service = QStringLiteral("app.zefra.provider.test");
    const QString account = QStringLiteral("api");

    QCOMPARE(keychain.read(service, account).status, Status::notFound);
    QCOMPARE(keychain.update(service, account, "first"), Status::notFound);
    QCOMPARE(keychain.remove(service, account), Status::notFound);
    QVERIFY(!keychain.hasText(service, account));

    QCOMPARE(keychain.save(service, account, "first"), Status::success);
    QCOMPARE(keychain.save(service, account, "second clé"), Status::success);
    // The asynchronous look-up sees the same items.
    const Keychain::Lookup found = Async::waitFor(keychain.readAsync(service, account));
    QCOMPARE(found.status, Status::success);
    QCOMPARE(found.secret, QStringLiteral("second clé").toUtf8());
    QCOMPARE(Async::waitFor(keychain.readAsync(service, QStringLiteral("admin"))).status, Status::notFound);
    QCOMPARE(keychain.readText(service, account), std::optional<QString>(QStringLiteral("second clé")));
    QVERIFY(keychain.hasText(service, account));
    QCOMPARE(keychain.read(service, QStringLiteral("admin")).status, Status::notFound);

    // One item only, and the desktop's own tool finds it by the two attributes.
    const QString secretTool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
    // The checks with secret-tool are left out where it is not installed; the rest of the test
    // does not depend on them.
    if (!secretTool.isEmpty()) {
        QProcess lookup;
        lookup.start(secretTool, {QStringLiteral("lookup"), QStringLiteral("service"), service,
                                  QStringLiteral("account"), account});
        QVERIFY(lookup.waitForFinished(20'000));
        QCOMPARE(QString::fromUtf8(lookup.readAllStandardOutput()), QStringLiteral("second clé"));

        QProcess search;
        search.start(secretTool, {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"), service,
                                  QStringLiteral("account"), account});
        QVERIFY(search.waitForFinished(20'000));
        // Both output streams are joined, so the count does not depend on which one the tool
        // writes to. With --all a duplicate item would add a second "secret = " line and make the
        // count 2.
        const QByteArray listing = search.readAllStandardOutput() + search.readAllStandardError();
        QCOMPARE(listing.count("\nsecret = "), 1);

        // An item written by another program is read too.
        QProcess store;
        store.start(secretTool, {QStringLiteral("store"), QStringLiteral("--label=other"), QStringLiteral("service"),
                                 QStringLiteral("elsewhere"), QStringLiteral("account"), account});
        QVERIFY(store.waitForStarted());
        store.write("from secret-tool");
        // The tool reads the secret from its standard input until the end, so the channel must be
        // closed for it to store the item and exit.
        store.closeWriteChannel();
        QVERIFY(store.waitForFinished(20'000));
        QCOMPARE(keychain.readText(QStringLiteral("elsewhere"), account),
                 std::optional<QString>(QStringLiteral("from secret-tool")));
    }

    // The length is passed explicitly because of the zero byte: built from the literal alone, the
    // array would stop after 0xff and hold one byte instead of three.
    QCOMPARE(keychain.save(service, account, QByteArray("\xff\x00\xfe", 3)), Status::success);
    QCOMPARE(keychain.read(service, account).secret, QByteArray("\xff\x00\xfe", 3));
    QCOMPARE(keychain.readText(service, account), std::nullopt);
    QVERIFY(!keychain.hasText(service, account));

    QCOMPARE(keychain.remove(service, account), Status::success);
    QCOMPARE(keychain.read(service, account).status, Status::notFound);
    QVERIFY(!keychain.hasText(service, account));
}

// The guiless main provides a QCoreApplication, whose event loop the asynchronous reads need,
// without requiring a display.
QTEST_GUILESS_MAIN(KeychainTest)
#include "KeychainTest.moc"
