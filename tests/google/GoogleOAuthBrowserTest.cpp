/*
 * Exercises GoogleOAuthBrowser, which opens a consent page and waits on a loopback port for the
 * redirect, using raw TCP connections in the browser's place. start() begins authorize() and takes
 * the port from the recorded page; BrowserPlayer then sends requests to that port, and outcomeOf()
 * turns the finished task into one string. Answers are compared byte for byte, while
 * isListening(), trackedConnections() and bufferedBytes() tell what the listener still holds. Its
 * side moves on while the test waits, so counts that depend on a connection arriving or leaving
 * are polled with QTRY_COMPARE.
 */
#include "BrowserPlayer.h"
#include "Settled.h"

#include "Tavrel/engines/GoogleOAuthBrowser.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QCoroTask>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// Made of letters, digits, "-" and "_", so it can be put into a query and compared afterwards
// without any escaping.
const QString state = QStringLiteral("state-value_0123456789abcdefghijklmnopqrstu");
// Both answers are matched whole, so a changed header, header order or body fails the tests.
// Content-Length has to follow the body: "You can return to Tavrel." is 25 bytes and "Invalid
// request." is 16.
const QByteArray accepted = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n"
                            "Cache-Control: no-store\r\nConnection: close\r\n\r\nYou can return to Tavrel.";
const QByteArray refused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nInvalid request.";

GoogleOAuthConfiguration configuration()
{
    GoogleOAuthConfiguration result;
    result.installed.client_id = QStringLiteral("42-test.apps.googleusercontent.com");
    return result;
}

// The code goes into the query as it stands, so a caller that wants an escaped character passes it
// already escaped, as in "a%2Fb".
QString goodQuery(const QString &code = QStringLiteral("4/0Acode"))
{
    return QStringLiteral("state=") + state + QStringLiteral("&code=") + code + QStringLiteral("&scope=x");
}

// A request of exactly `size` bytes whose head ends with its last byte.
QByteArray paddedCallback(quint16 port, int size)
{
    const QByteArray base = BrowserPlayer::callback(port, goodQuery());
    // The callback ends with two CRLFs. Dropping one leaves the last header line complete, so the
    // padding header can follow it and `end` can close the head again.
    const QByteArray head = base.left(base.size() - 2); // without the final CRLF
    const QByteArray start = head + "X-Pad: ";
    const QByteArray end = "\r\n\r\n";
    // The filler is what remains: for 8192 bytes it is 8192 less the lengths of `start` and `end`.
    // A size smaller than those two together can't be met, which is why the test checks the
    // result's length.
    return start + QByteArray(size - start.size() - end.size(), 'p') + end;
}

// Consumes the task by moving it into settle(), so it may be called once for each task. A success
// reads "code:" and the code, which keeps it apart from a failure's summary.
QString outcomeOf(QCoro::Task<QString> &task)
{
    const Settled settled = settle(std::move(task));
    return settled.succeeded ? QStringLiteral("code:") + settled.text : settled.summary();
}

} // namespace

class GoogleOAuthBrowserTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void consentPageIsOpenedOnceWithTheRedirect();
    void codeEndsTheSignInAndClosesTheListener();
    void staleAndMalformedCallbacksGet400();
    void decliningEndsWithCancelledSignIn();
    void requestSplitAcrossPackets();
    void requestSizeLimit_data();
    void requestSizeLimit();
    void ninthConnectionIsRefused();
    void silentSocketIsClosedAndTheSignInGoesOn();
    void peerClosingEarlyGetsNoAnswer();
    void cancellationClosesEverything();
    void openerRefusalEndsAtOnce();
    void deadlineEndsTheSignIn();

private:
    // Starts authorize(); the opener records the consent page.
    QCoro::Task<QString> start(GoogleOAuthBrowser &browser, Cancellation::Token token = {}, bool openerAnswer = true);

    std::unique_ptr<TempXdg> m_xdg;
    QList<QUrl> m_opened;
    // Port of the latest listener, or 0 while no consent page has been opened.
    quint16 m_port = 0;
};

void GoogleOAuthBrowserTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_opened.clear();
    m_port = 0;
}

void GoogleOAuthBrowserTest::cleanup()
{
    m_xdg.reset();
}

// The browser is passed by reference and has to outlive the returned task. An opener answer of
// false plays a desktop that can't open a browser.
QCoro::Task<QString> GoogleOAuthBrowserTest::start(GoogleOAuthBrowser &browser, Cancellation::Token token,
                                                   bool openerAnswer)
{
    auto task = browser.authorize(
        configuration(), state, QStringLiteral("challenge-text"),
        [this, openerAnswer](const QUrl &url) {
            m_opened.append(url);
            return openerAnswer;
        },
        token);
    // The page is recorded before authorize() hands back its task, so the port can be read at
    // once. With a token already cancelled the list stays empty and m_port keeps its value.
    if (!m_opened.isEmpty())
        m_port = BrowserPlayer::portOf(m_opened.first());
    return task;
}

void GoogleOAuthBrowserTest::consentPageIsOpenedOnceWithTheRedirect()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    QCOMPARE(m_opened.size(), 1);
    QVERIFY(m_port != 0);
    const QUrl consent = m_opened.first();
    // The address in the page and the one the browser object reports have to be identical, since
    // the token request repeats it later.
    QCOMPARE(BrowserPlayer::queryItem(consent, QStringLiteral("redirect_uri")), browser.redirectURI());
    QCOMPARE(browser.redirectURI(), QStringLiteral("http://127.0.0.1:%1/oauth/callback").arg(m_port));
    QCOMPARE(BrowserPlayer::queryItem(consent, QStringLiteral("state")), state);
    QCOMPARE(BrowserPlayer::queryItem(consent, QStringLiteral("code_challenge")), QStringLiteral("challenge-text"));

    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery())), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
    // Counted again after the redirect, to show that finishing the sign-in didn't open a second
    // page.
    QCOMPARE(m_opened.size(), 1);
}

void GoogleOAuthBrowserTest::codeEndsTheSignInAndClosesTheListener()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    // The escaped slash tests decoding: "a%2Fb" in the query has to come out as the code "a/b".
    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery(QStringLiteral("a%2Fb")))),
             accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:a/b"));
    QVERIFY(!browser.isListening());
    // A second redirect from the browser finds nothing listening.
    BrowserPlayer late(m_port);
    QVERIFY(!late.open());
    // The address stays readable after the listener has closed, when the code is still to be
    // exchanged.
    QCOMPARE(browser.redirectURI(), QStringLiteral("http://127.0.0.1:%1/oauth/callback").arg(m_port));
}

void GoogleOAuthBrowserTest::staleAndMalformedCallbacksGet400()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    // One fault at a time: a foreign state, the right state given twice, a Host header naming
    // localhost instead of the numeric address, and a path other than the callback. The last two
    // show that matching goes beyond the query.
    const QList<QByteArray> rejected{
        BrowserPlayer::callback(m_port, QStringLiteral("state=stale-from-before&code=x")),
        BrowserPlayer::callback(m_port, goodQuery() + QStringLiteral("&state=") + state),
        "GET /oauth/callback?" + goodQuery().toUtf8() + " HTTP/1.1\r\nHost: localhost:" + QByteArray::number(m_port) +
            "\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n\r\n",
    };
    for (const QByteArray &request : rejected)
        QCOMPARE(BrowserPlayer::exchange(m_port, request), refused);
    // A rejected request must not use up the sign-in: the listener stays open and the good
    // redirect that follows still counts.
    QVERIFY(browser.isListening());
    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery())), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
}

void GoogleOAuthBrowserTest::decliningEndsWithCancelledSignIn()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    // The browser gets the same page as after a success; the refusal shows only in the task's
    // outcome. The state follows the error here, so parameter order doesn't matter.
    QCOMPARE(BrowserPlayer::exchange(
                 m_port, BrowserPlayer::callback(m_port, QStringLiteral("error=access_denied&state=") + state)),
             accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("La connexion a été annulée."));
}

void GoogleOAuthBrowserTest::requestSplitAcrossPackets()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    const QByteArray request = BrowserPlayer::callback(m_port, goodQuery());
    // The cuts fall after bytes 10 and 40 and before the last two, and the lengths add up: 10 + 30
    // + (size - 42) + 2 = size. Holding back the final CRLF keeps the head incomplete until the
    // last piece.
    const QList<QByteArray> pieces{request.left(10), request.mid(10, 30), request.mid(40, request.size() - 42),
                                   request.right(2)};
    BrowserPlayer player(m_port);
    QVERIFY(player.open());
    qint64 sent = 0;
    // Stops one short of the end, because the last piece completes the request and is answered
    // instead of being held.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        player.send(pieces[i]);
        sent += pieces[i].size();
        // Each piece is held, unanswered, before the next one leaves.
        QTRY_COMPARE(browser.bufferedBytes(), sent);
        QVERIFY(player.received().isEmpty());
    }
    player.send(pieces.last());
    QVERIFY(player.waitUntilClosed());
    QCOMPARE(player.received(), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
}

void GoogleOAuthBrowserTest::requestSizeLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("answered");
    // The limit is inclusive: 8192 bytes are still answered, one more is not.
    QTest::newRow("8,192 bytes") << 8192 << true;
    QTest::newRow("8,193 bytes") << 8193 << false;
}

void GoogleOAuthBrowserTest::requestSizeLimit()
{
    QFETCH(int, size);
    QFETCH(bool, answered);
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    const QByteArray request = paddedCallback(m_port, size);
    // Guards the rows themselves, since a request that is off by one byte would test the wrong
    // side of the limit.
    QCOMPARE(request.size(), size);
    QCOMPARE(BrowserPlayer::exchange(m_port, request), answered ? accepted : QByteArray());
    if (answered) {
        QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
        return;
    }
    // Dropped without an answer; the sign-in keeps waiting.
    QVERIFY(browser.isListening());
    QCOMPARE(browser.trackedConnections(), 0);
    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery())), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
}

void GoogleOAuthBrowserTest::ninthConnectionIsRefused()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    std::vector<std::unique_ptr<BrowserPlayer>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<BrowserPlayer>(m_port));
        QVERIFY(silent.back()->open());
    }
    // A connect can succeed before the listener has picked the connection up, so the count is
    // awaited.
    QTRY_COMPARE(browser.trackedConnections(), 8);

    BrowserPlayer ninth(m_port);
    // Opening succeeds even for the ninth, as the system completes the connection by itself. The
    // refusal shows afterwards, as a close without a single byte.
    QVERIFY(ninth.open());
    QVERIFY(ninth.waitUntilClosed());
    QVERIFY(ninth.received().isEmpty());
    QCOMPARE(browser.trackedConnections(), 8);

    // Once one of the eight goes away, a redirect gets through again.
    silent.front()->close();
    // The freed place has to be seen before the redirect is sent, or the redirect could be turned
    // away as a ninth connection.
    QTRY_COMPARE(browser.trackedConnections(), 7);
    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery())), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
    // Finishing closes the connections still tracked.
    for (std::size_t i = 1; i < silent.size(); ++i)
        QVERIFY(silent[i]->waitUntilClosed());
}

void GoogleOAuthBrowserTest::silentSocketIsClosedAndTheSignInGoesOn()
{
    GoogleOAuthBrowser::Limits limits;
    // Shortened so that the test needn't sit out the default lifetime.
    limits.connectionLifetime = std::chrono::milliseconds(100);
    GoogleOAuthBrowser browser(limits);
    auto task = start(browser);
    BrowserPlayer silent(m_port);
    QVERIFY(silent.open());
    // An unfinished request line counts as silence too: having sent something doesn't keep the
    // connection past its lifetime.
    silent.send("GET /oauth/callback?state=");
    QVERIFY(silent.waitUntilClosed());
    QVERIFY(silent.received().isEmpty());
    QCOMPARE(browser.trackedConnections(), 0);
    QVERIFY(browser.isListening());
    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery())), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
}

void GoogleOAuthBrowserTest::peerClosingEarlyGetsNoAnswer()
{
    GoogleOAuthBrowser browser;
    auto task = start(browser);
    {
        BrowserPlayer early(m_port);
        QVERIFY(early.open());
        // 30 bytes are well short of a full head, so the listener has to wait for more.
        early.send(BrowserPlayer::callback(m_port, goodQuery()).left(30));
        // The bytes have to be seen on the other side before closing; otherwise the test might
        // cover an empty connection instead of a half-sent request.
        QTRY_COMPARE(browser.bufferedBytes(), 30);
        early.close();
        QTRY_COMPARE(browser.trackedConnections(), 0);
    }
    QVERIFY(browser.isListening());
    QCOMPARE(BrowserPlayer::exchange(m_port, BrowserPlayer::callback(m_port, goodQuery())), accepted);
    QCOMPARE(outcomeOf(task), QStringLiteral("code:4/0Acode"));
}

void GoogleOAuthBrowserTest::cancellationClosesEverything()
{
    Cancellation cancellation;
    GoogleOAuthBrowser browser;
    auto task = start(browser, cancellation.token());
    BrowserPlayer silent(m_port);
    QVERIFY(silent.open());
    // The connection has to be tracked before the cancel, so that its closing below is the
    // listener's doing.
    QTRY_COMPARE(browser.trackedConnections(), 1);

    cancellation.cancel();
    // A cancelled token gives "cancelled", where consent declined in the browser gives a message
    // to show to the user.
    QCOMPARE(outcomeOf(task), QStringLiteral("cancelled"));
    QVERIFY(!browser.isListening());
    QCOMPARE(browser.trackedConnections(), 0);
    QVERIFY(silent.waitUntilClosed());
    BrowserPlayer late(m_port);
    QVERIFY(!late.open());

    // Already cancelled: nothing is opened at all.
    GoogleOAuthBrowser second;
    // Cleared so that a page opened by the second browser would be noticed; its token comes from
    // the same, already cancelled source.
    m_opened.clear();
    auto refusedTask = start(second, cancellation.token());
    QCOMPARE(outcomeOf(refusedTask), QStringLiteral("cancelled"));
    QVERIFY(m_opened.isEmpty());
    QVERIFY(!second.isListening());
}

void GoogleOAuthBrowserTest::openerRefusalEndsAtOnce()
{
    GoogleOAuthBrowser browser;
    // The opener's false has to end the task without waiting for the deadline, as no redirect can
    // be expected.
    auto task = start(browser, {}, false);
    QCOMPARE(outcomeOf(task), QStringLiteral("Le navigateur n’a pas pu être ouvert."));
    QVERIFY(!browser.isListening());
}

void GoogleOAuthBrowserTest::deadlineEndsTheSignIn()
{
    GoogleOAuthBrowser::Limits limits;
    // Nobody answers the consent page here, so the shortened deadline is what ends the task.
    limits.deadline = std::chrono::milliseconds(150);
    GoogleOAuthBrowser browser(limits);
    auto task = start(browser);
    QCOMPARE(outcomeOf(task), QStringLiteral("La connexion a expiré. Veuillez réessayer."));
    QVERIFY(!browser.isListening());
}

QTEST_GUILESS_MAIN(GoogleOAuthBrowserTest)
#include "GoogleOAuthBrowserTest.moc"
