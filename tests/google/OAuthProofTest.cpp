/*
 * Exercises the Google sign-in helpers on their own: reading the client file, making random values
 * and S256 challenges, encoding forms, parsing the browser's callback request, checking project
 * identifiers and building the consent URL. Small builder functions put together raw HTTP text
 * around one expected state and port, and the parser under test receives those same two values.
 * Larger cases are tables: a data slot fills named rows, and the slot of the same name without the
 * suffix runs once per row. Temporary surroundings are created anew before each run and dropped
 * after it, so files and the environment override do not leak between rows.
 */
#include "Tavrel/engines/GoogleOAuthClient.h"
#include "Tavrel/engines/GoogleOAuthConfiguration.h"
#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/engines/OAuthProof.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using Callback = OAuthProof::Callback;
// Qt Test stores table cells as QVariant, so this type must be known to the meta-type system
// before it can be a column. The macro specialises a Qt template and therefore has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(OAuthProof::Callback)

namespace {

// Ends in the suffix that the configuration rows below require, and holds no character that needs
// escaping, so it can be pasted unchanged into the expected query.
const QString clientId = QStringLiteral("1234-abc.apps.googleusercontent.com");
// Plays both roles: the value the parser is told to expect and the value the built requests carry.
// Its letters, digits, hyphen and underscore pass through URL encoding unchanged.
const QString state = QStringLiteral("Expected-state_0123456789abcdefghijklmnopq");
// Must agree with the port in the default Host value of request(); changing only one turns the
// accepted rows into mismatches.
constexpr quint16 port = 54321;

// Builds a whole request head, ending with the blank line. Text in extraHeaders goes in as is, so
// it must bring its own CRLF. A non-empty line replaces the entire request line, and target is
// then ignored.
QString request(const QString &target, const QString &extraHeaders = QString(),
                const QString &host = QStringLiteral("127.0.0.1:54321"), const QString &line = QString())
{
    const QString requestLine = line.isEmpty() ? QStringLiteral("GET ") + target + QStringLiteral(" HTTP/1.1") : line;
    return requestLine + QStringLiteral("\r\nHost: ") + host + QStringLiteral("\r\n") + extraHeaders +
           QStringLiteral("User-Agent: test\r\n\r\n");
}

QString callbackTarget(const QString &query)
{
    return QStringLiteral("/oauth/callback?") + query;
}

// The code is inserted without encoding, so a row can pass escapes such as 4%2F0A, or broken ones,
// straight to the parser.
QString good(const QString &code = QStringLiteral("4/0Abc"))
{
    return callbackTarget(QStringLiteral("state=") + state + QStringLiteral("&code=") + code);
}

} // namespace

// Qt Test finds the private slots by name through the meta-object. It calls init() and cleanup()
// around each row of a table, not just once per slot.
class OAuthProofTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void configurationIsReadAndChecked_data();
    void configurationIsReadAndChecked();
    void missingResourceGivesNoClient();
    void base64UrlHasNoPadding();
    void randomValuesAreVerifiers();
    void challengeFollowsS256();
    void formEncodesSortedPairs();
    void callbackParser_data();
    void callbackParser();
    void projectIdentifiers_data();
    void projectIdentifiers();
    void consentUrlCarriesTheNineItemsInOrder();

private:
    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The temporary surroundings are set up before the preference is written, and cleanup() releases
// the two objects in reverse order.
void OAuthProofTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_dir = std::make_unique<QTemporaryDir>();
}

// A failed check returns from its test at once, so the variable is cleared here rather than at the
// end of the test that sets it. Otherwise the override would reach later tests.
void OAuthProofTest::cleanup()
{
    qunsetenv("TAVREL_GOOGLE_OAUTH_BASE_URL");
    m_dir.reset();
    m_xdg.reset();
}

void OAuthProofTest::configurationIsReadAndChecked_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("secret"); // "-" for none

    QTest::newRow("Google's desktop file")
        << QByteArray(R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com",
        "project_id":"p","auth_uri":"https://accounts.google.com/o/oauth2/auth","client_secret":"s3cret",
        "redirect_uris":["http://localhost"]}})")
        << true << QStringLiteral("s3cret");
    QTest::newRow("no secret") << QByteArray(R"({"installed":{"client_id":"x.apps.googleusercontent.com"}})") << true
                               << QStringLiteral("-");
    // A JSON null counts as an absent secret, not as an error and not as an empty string.
    QTest::newRow("null secret")
        << QByteArray(R"({"installed":{"client_id":"x.apps.googleusercontent.com","client_secret":null}})") << true
        << QStringLiteral("-");
    // Only the ending is required: nothing has to stand before the suffix.
    QTest::newRow("suffix alone") << QByteArray(R"({"installed":{"client_id":".apps.googleusercontent.com"}})") << true
                                  << QStringLiteral("-");
    QTest::newRow("no installed") << QByteArray(R"({"web":{"client_id":"x.apps.googleusercontent.com"}})") << false
                                  << QString();
    QTest::newRow("no client_id") << QByteArray(R"({"installed":{"client_secret":"s"}})") << false << QString();
    QTest::newRow("client_id not text") << QByteArray(R"({"installed":{"client_id":12}})") << false << QString();
    QTest::newRow("wrong suffix") << QByteArray(R"({"installed":{"client_id":"x.apps.example.com"}})") << false
                                  << QString();
    QTest::newRow("trailing space") << QByteArray(R"({"installed":{"client_id":"x.apps.googleusercontent.com "}})")
                                    << false << QString();
    // In a raw string literal the \n stays as two characters, so the JSON parser is what turns it
    // into a line feed. The check must therefore look at the decoded value.
    QTest::newRow("inner line break") << QByteArray(R"({"installed":{"client_id":"x\ny.apps.googleusercontent.com"}})")
                                      << false << QString();
    // An ordinary literal is used so that \xc2\xa0 becomes the two UTF-8 bytes of U+00A0. The
    // escape stops before the y because y is not a hexadecimal digit.
    QTest::newRow("no-break space") << QByteArray(
                                           "{\"installed\":{\"client_id\":\"x\xc2\xa0y.apps.googleusercontent.com\"}}")
                                    << false << QString();
    QTest::newRow("not JSON") << QByteArray("installed") << false << QString();
}

void OAuthProofTest::configurationIsReadAndChecked()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, present);
    QFETCH(QString, secret);
    const QString path = m_dir->filePath(QStringLiteral("GoogleOAuthClient.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    // Closing flushes the buffered bytes; without it, bundled() could read an empty file.
    file.close();

    const auto configuration = GoogleOAuthConfiguration::bundled(path);
    QCOMPARE(configuration.has_value(), present);
    // Rejected rows stop here, since the optional holds nothing to dereference. That is why their
    // secret column can be left blank.
    if (!present)
        return;
    QVERIFY(configuration->valid());
    // The marker "-" stands in for a missing secret, which keeps it distinct from a secret that is
    // present but empty.
    QCOMPARE(configuration->installed.client_secret.value_or(QStringLiteral("-")), secret);
}

void OAuthProofTest::missingResourceGivesNoClient()
{
    // The shipped build carries no client: the sign-in is unavailable.
    QVERIFY(!GoogleOAuthConfiguration::bundled().has_value());
    QVERIFY(!GoogleOAuthConfiguration::bundled(m_dir->filePath(QStringLiteral("absent.json"))).has_value());
    GoogleOAuthSession::Options options;
    options.configurationPath = m_dir->filePath(QStringLiteral("absent.json"));
    QVERIFY(!GoogleOAuthSession(options).configured());
}

void OAuthProofTest::base64UrlHasNoPadding()
{
    // The bits 11111011 11111111 split into 62, 63 and 60, the last group filled with two zero
    // bits. Those give "-", "_" and "8", where plain Base64 would give "+/8=". The length is
    // passed explicitly because the bytes are not text.
    QCOMPARE(OAuthProof::base64URL(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
    QCOMPARE(OAuthProof::base64URL(QByteArray()), QString());
}

void OAuthProofTest::randomValuesAreVerifiers()
{
    const QString first = OAuthProof::random();
    const QString second = OAuthProof::random();
    // 43 characters is what 32 bytes come to in unpadded base64url (256 bits at 6 per character,
    // rounded up), and also the shortest verifier that RFC 7636 allows.
    QCOMPARE(first.size(), 43);
    QCOMPARE(second.size(), 43);
    QVERIFY(first != second);
    // The anchored pattern must cover the whole string, so a stray character at either end fails
    // the match.
    static const QRegularExpression alphabet(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
    QVERIFY(alphabet.match(first).hasMatch());
    QVERIFY(alphabet.match(second).hasMatch());
}

void OAuthProofTest::challengeFollowsS256()
{
    // RFC 7636, appendix B.
    QCOMPARE(OAuthProof::challenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
             QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

void OAuthProofTest::formEncodesSortedPairs()
{
    // The pairs go in as b, a and come out as a, b. A space becomes %20 rather than "+", and a
    // literal plus becomes %2B, so a form decoder cannot confuse the two.
    QCOMPARE(
        OAuthProof::form({{QStringLiteral("b"), QStringLiteral("x y")}, {QStringLiteral("a"), QStringLiteral("1+2")}}),
        QByteArray("a=1%2B2&b=x%20y"));
    // Only the unreserved marks ~ - . _ stay bare. The separators & and = are escaped inside a
    // value, and é is written as its two UTF-8 bytes.
    QCOMPARE(OAuthProof::form({{QStringLiteral("k"), QStringLiteral("é~-._&=/")}}),
             QByteArray("k=%C3%A9~-._%26%3D%2F"));
    QCOMPARE(OAuthProof::form({}), QByteArray());
}

void OAuthProofTest::callbackParser_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<Callback>("expected");

    const Callback invalid = Callback::invalid();
    // These two lengths sit on either side of the limit: 4,095 bytes is the longest code accepted.
    const QString code4095(4095, QLatin1Char('c'));
    const QString code4096(4096, QLatin1Char('c'));

    QTest::newRow("code") << request(good()) << Callback::ofCode(QStringLiteral("4/0Abc"));
    QTest::newRow("code of 4,095 bytes") << request(good(code4095)) << Callback::ofCode(code4095);
    QTest::newRow("code of 4,096 bytes") << request(good(code4096)) << invalid;
    // "é" is two bytes: 2,047 of them and one more byte make 4,095.
    const QString wide = QString(2047, QChar(0xE9)) + QLatin1Char('c');
    // Encoded, this code takes 2,047 × 6 + 1 = 12,283 characters and is still accepted, so the
    // limit applies to the decoded code and not to the text on the request line.
    QTest::newRow("code of 4,095 UTF-8 bytes")
        << request(good(QString::fromLatin1(QUrl::toPercentEncoding(wide)))) << Callback::ofCode(wide);
    QTest::newRow("empty code") << request(good(QString())) << invalid;
    QTest::newRow("encoded slash in code")
        << request(good(QStringLiteral("4%2F0A"))) << Callback::ofCode(QStringLiteral("4/0A"));
    // The query is percent-decoded only; reading it as form data would turn the plus into a space
    // and alter the code.
    QTest::newRow("plus stays plus") << request(good(QStringLiteral("a+b"))) << Callback::ofCode(QStringLiteral("a+b"));
    QTest::newRow("items in another order") << request(callbackTarget(QStringLiteral("code=k&scope=x&state=") + state))
                                            << Callback::ofCode(QStringLiteral("k"));

    // A repeated item is refused even when both values are equal and correct.
    QTest::newRow("duplicate state") << request(good() + QStringLiteral("&state=") + state) << invalid;
    QTest::newRow("duplicate code") << request(good() + QStringLiteral("&code=other")) << invalid;
    QTest::newRow("duplicate code with error")
        << request(good() + QStringLiteral("&code=other&error=access_denied")) << invalid;
    QTest::newRow("wrong state") << request(callbackTarget(QStringLiteral("state=other&code=k"))) << invalid;
    // The state is judged before the error: a refusal that does not carry the expected state is
    // invalid, not denied.
    QTest::newRow("wrong state with error")
        << request(callbackTarget(QStringLiteral("state=other&error=access_denied"))) << invalid;
    QTest::newRow("missing state") << request(callbackTarget(QStringLiteral("code=k"))) << invalid;
    QTest::newRow("state without value") << request(callbackTarget(QStringLiteral("state&code=k"))) << invalid;
    QTest::newRow("State in another case")
        << request(callbackTarget(QStringLiteral("State=") + state + QStringLiteral("&code=k"))) << invalid;
    QTest::newRow("denied") << request(callbackTarget(QStringLiteral("state=") + state +
                                                      QStringLiteral("&error=access_denied")))
                            << Callback::denied();
    // Once the state matches, an error outweighs a code that came with it, whatever the error's
    // text is.
    QTest::newRow("denied with a code") << request(good() + QStringLiteral("&error=x")) << Callback::denied();

    // The remaining odd request lines are passed whole as the last argument, so the target and
    // extra headers are left blank.
    QTest::newRow("HTTP/1.0") << request(QString(), QString(), QStringLiteral("127.0.0.1:54321"),
                                         QStringLiteral("GET ") + good() + QStringLiteral(" HTTP/1.0"))
                              << invalid;
    QTest::newRow("lower-case method") << request(QString(), QString(), QStringLiteral("127.0.0.1:54321"),
                                                  QStringLiteral("get ") + good() + QStringLiteral(" HTTP/1.1"))
                                       << invalid;
    QTest::newRow("POST") << request(QString(), QString(), QStringLiteral("127.0.0.1:54321"),
                                     QStringLiteral("POST ") + good() + QStringLiteral(" HTTP/1.1"))
                          << invalid;
    QTest::newRow("double space") << request(QString(), QString(), QStringLiteral("127.0.0.1:54321"),
                                             QStringLiteral("GET  ") + good() + QStringLiteral(" HTTP/1.1"))
                                  << invalid;
    QTest::newRow("trailing space") << request(QString(), QString(), QStringLiteral("127.0.0.1:54321"),
                                               QStringLiteral("GET ") + good() + QStringLiteral(" HTTP/1.1 "))
                                    << invalid;
    QTest::newRow("no question mark") << request(QStringLiteral("/oauth/callback")) << invalid;
    QTest::newRow("slash before the query")
        << request(QStringLiteral("/oauth/callback/?state=") + state + QStringLiteral("&code=k")) << invalid;
    QTest::newRow("other path") << request(QStringLiteral("/other?state=") + state + QStringLiteral("&code=k"))
                                << invalid;
    QTest::newRow("fragment") << request(good() + QStringLiteral("#frag")) << invalid;
    QTest::newRow("empty fragment") << request(good() + QStringLiteral("#")) << invalid;
    QTest::newRow("bad percent escape") << request(good(QStringLiteral("a%zz"))) << invalid;

    QTest::newRow("host by name") << request(good(), QString(), QStringLiteral("localhost:54321")) << invalid;
    QTest::newRow("wrong Host port") << request(good(), QString(), QStringLiteral("127.0.0.1:54322")) << invalid;
    QTest::newRow("Host without port") << request(good(), QString(), QStringLiteral("127.0.0.1")) << invalid;
    // Written out by hand because request() always adds a Host header.
    QTest::newRow("no Host") << (QStringLiteral("GET ") + good() + QStringLiteral(" HTTP/1.1\r\nAccept: */*\r\n\r\n"))
                             << invalid;
    // The extra header equals the first one, so it is the repetition that is refused, not a
    // differing value.
    QTest::newRow("two Host headers") << request(good(), QStringLiteral("Host: 127.0.0.1:54321\r\n")) << invalid;
    // A correct Host header comes earlier, yet this text after the blank line still makes the
    // request invalid.
    QTest::newRow("Host after the blank line")
        << (request(good()) + QStringLiteral("host: 127.0.0.1:54321")) << invalid;
    // Header names match in any case, and spaces and tabs around the value are dropped before the
    // comparison.
    QTest::newRow("HOST: with spaces and tabs")
        << (QStringLiteral("GET ") + good() + QStringLiteral(" HTTP/1.1\r\nHOST: \t 127.0.0.1:54321 \t\r\n\r\n"))
        << Callback::ofCode(QStringLiteral("4/0Abc"));
}

void OAuthProofTest::callbackParser()
{
    QFETCH(QString, raw);
    QFETCH(Callback, expected);
    const Callback result = OAuthProof::callback(raw, state, port);
    // The kinds are compared as integers so that a failure can print both values. The code is
    // compared for refused rows too, so those results must carry the same code as the invalid()
    // and denied() factories give.
    QCOMPARE(int(result.kind), int(expected.kind));
    QCOMPARE(result.code, expected.code);
}

void OAuthProofTest::projectIdentifiers_data()
{
    QTest::addColumn<QString>("project");
    QTest::addColumn<bool>("valid");
    QTest::newRow("6 characters") << QStringLiteral("abcdef") << true;
    QTest::newRow("30 characters") << QStringLiteral("a") + QString(29, QLatin1Char('b')) << true;
    QTest::newRow("hyphens inside") << QStringLiteral("my-project-42") << true;
    QTest::newRow("6 digits") << QStringLiteral("123456") << true;
    // Identifiers made only of digits have their own upper bound: 24 pass and 25 fail, although 25
    // characters would fit the 30 allowed to the other form.
    QTest::newRow("24 digits") << QString(24, QLatin1Char('7')) << true;
    QTest::newRow("5 characters") << QStringLiteral("abcde") << false;
    QTest::newRow("31 characters") << QStringLiteral("a") + QString(30, QLatin1Char('b')) << false;
    QTest::newRow("ends with a hyphen") << QStringLiteral("my-project-") << false;
    QTest::newRow("upper case") << QStringLiteral("My-project") << false;
    QTest::newRow("digit first, not all digits") << QStringLiteral("1project") << false;
    QTest::newRow("5 digits") << QStringLiteral("12345") << false;
    QTest::newRow("25 digits") << QString(25, QLatin1Char('7')) << false;
    QTest::newRow("leading space") << QStringLiteral(" my-project") << false;
    QTest::newRow("trailing space") << QStringLiteral("my-project ") << false;
    // Guards against a pattern ending in "$", which in a regular expression can also match just
    // before a final line feed.
    QTest::newRow("trailing line feed") << QStringLiteral("my-project\n") << false;
}

void OAuthProofTest::projectIdentifiers()
{
    QFETCH(QString, project);
    QFETCH(bool, valid);
    QCOMPARE(GoogleOAuthSession::validProject(project), valid);
}

void OAuthProofTest::consentUrlCarriesTheNineItemsInOrder()
{
    GoogleOAuthConfiguration configuration;
    configuration.installed.client_id = clientId;
    // A recognisable value, so the search further down can prove that the secret stays out of a
    // URL the browser will show.
    configuration.installed.client_secret = QStringLiteral("never-sent");
    const QString redirect = QStringLiteral("http://127.0.0.1:40000/oauth/callback");

    const QUrl url = GoogleOAuthClient::consentUrl(configuration, redirect, QStringLiteral("chal"), state);
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    QCOMPARE(url.host(), QStringLiteral("accounts.google.com"));
    QCOMPARE(url.path(), QStringLiteral("/o/oauth2/v2/auth"));
    // The default form of query() may decode %20 into a space; asking for the fully encoded form
    // compares what is really sent.
    const QString query = url.query(QUrl::FullyEncoded);
    // The names run in alphabetical order. Slashes and colons stay bare here, unlike in form(),
    // which writes a slash as %2F.
    QCOMPARE(query,
             QStringLiteral("access_type=offline&client_id=") + clientId +
                 QStringLiteral("&code_challenge=chal&code_challenge_method=S256"
                                "&prompt=select_account%20consent&redirect_uri=") +
                 redirect +
                 QStringLiteral("&response_type=code&scope=https://www.googleapis.com/auth/cloud-platform&state=") +
                 state);
    QVERIFY(!query.contains(QStringLiteral("never-sent")));

    // One override serves the consent page and the token endpoint.
    qputenv("TAVREL_GOOGLE_OAUTH_BASE_URL", "http://127.0.0.1:9/google");
    // The base keeps its own path: /google is followed by the usual endpoint path. The variable is
    // set after the checks on the real address, which would otherwise see the override.
    QCOMPARE(GoogleOAuthClient::authorizationEndpoint(),
             QUrl(QStringLiteral("http://127.0.0.1:9/google/o/oauth2/v2/auth")));
    QCOMPARE(GoogleOAuthClient::tokenEndpoint(), QUrl(QStringLiteral("http://127.0.0.1:9/google/token")));
    // Plain http to another host would carry codes and tokens in clear.
    qputenv("TAVREL_GOOGLE_OAUTH_BASE_URL", "http://example.com");
    // A refused override is not an error; the default address is used instead. The changed result
    // also shows that the variable is read again on later calls.
    QCOMPARE(GoogleOAuthClient::tokenEndpoint(), QUrl(QStringLiteral("https://oauth2.googleapis.com/token")));
}

// Runs with a core application only, so no display is needed. The .moc file is included because
// the class with Q_OBJECT is declared in this source file rather than in a header.
QTEST_GUILESS_MAIN(OAuthProofTest)
#include "OAuthProofTest.moc"
