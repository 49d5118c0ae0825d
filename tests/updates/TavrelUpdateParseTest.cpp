/*
 * Hands signed update documents to TavrelUpdateSecurity::parse and checks which are accepted,
 * passed over as not newer, refused or impossible to decode. The table tests start from one valid
 * manifest, change it or its envelope, and send the result through outcome(), which folds a return
 * value or an exception into one word that a row can name. A field is changed before signing, so
 * its own rule decides the result, while the envelope rows disturb the key, the signature, the
 * encoding or the size. Further tests take the signature check, the numeric order of versions and
 * the reading of the configuration by themselves.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/NumericText.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/updates/TavrelUpdateSecurity.h"
#include "tests/support/TempXdg.h"
#include "tests/updates/UpdateFeedSigner.h"

#include <QFile>
#include <QJsonArray>
#include <QTest>

namespace {

// outcome() recognises a refusal by this exact sentence, so it has to match the French text of the
// application, and init() has to select French first.
const QString refusedText =
    QStringLiteral("La mise à jour n’a pas pu être authentifiée. Aucun fichier ne sera ouvert.");

// The baseline that passes with the default arguments of outcome(): build 43 is above 42, version
// 1.2.0 is above 0.0.0, and the architecture and host are the ones asked for. Rows replace one
// field of it, so a refusal can be put down to that field. The size and digest describe no real
// file, since parsing reads the document alone.
QJsonObject validManifest()
{
    return QJsonObject{{QStringLiteral("schema"), 1},
                       {QStringLiteral("version"), QStringLiteral("1.2.0")},
                       {QStringLiteral("build"), 43},
                       {QStringLiteral("minimumSystemVersion"), QStringLiteral("12.0")},
                       {QStringLiteral("architecture"), QStringLiteral("amd64")},
                       {QStringLiteral("url"), QStringLiteral("https://updates.test/releases/Tavrel-1.2.0.deb")},
                       {QStringLiteral("bytes"), 1234},
                       {QStringLiteral("sha256"), QString(64, QLatin1Char('a'))},
                       {QStringLiteral("publishedAt"), QStringLiteral("2026-05-01T10:00:00Z")},
                       {QStringLiteral("notes"), QJsonObject{{QStringLiteral("fr"), QStringLiteral("Nouveautés")},
                                                             {QStringLiteral("en"), QStringLiteral("News")},
                                                             {QStringLiteral("es"), QStringLiteral("Novedades")},
                                                             {QStringLiteral("de"), QStringLiteral("Neues")},
                                                             {QStringLiteral("it"), QStringLiteral("Novità")}}}};
}

// The one listed download host is the host used by the baseline manifest's url. It is written in
// lower case on purpose: listedHostsAreComparedAsWritten() shows that a capital here stops the
// match.
TavrelUpdateConfiguration configuration()
{
    return {QUrl(QStringLiteral("https://updates.test/feed.json")), {QStringLiteral("updates.test")}};
}

// QByteArray::fromHex skips characters that are not hexadecimal digits, so a mistyped vector comes
// out shorter instead of reporting an error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Inserting under an existing key replaces its text, so the other languages stay valid and the
// outcome depends on the one note that was changed.
QJsonObject notesWith(const QString &key, const QString &value)
{
    QJsonObject notes = validManifest().value(QStringLiteral("notes")).toObject();
    notes.insert(key, value);
    return notes;
}

} // namespace

class TavrelUpdateParseTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;
    // One signer serves the whole run. Rows that need a key that does not match create a second
    // UpdateFeedSigner, which has a key of its own.
    UpdateFeedSigner m_signer;

    // "manifest", "nothing", "refused" or "decoding".
    QString outcome(const QByteArray &document, const QByteArray &key, qint64 build = 42,
                    const QString &version = QStringLiteral("0.0.0"),
                    const TavrelUpdateConfiguration &config = configuration())
    {
        // Parsing can end in three ways: a manifest, an empty optional for a document that is
        // authentic but not newer, or an exception. Each becomes a word, so one QCOMPARE covers
        // them all.
        try {
            const std::optional<TavrelUpdateManifest> manifest =
                TavrelUpdateSecurity::parse(document, key, config, build, version, QStringLiteral("amd64"));
            return manifest ? QStringLiteral("manifest") : QStringLiteral("nothing");
        } catch (const BridgeError &error) {
            // A BridgeError with some other message is returned as that message, so it matches no
            // expected word and the failure report shows what was really said.
            return error.message() == refusedText ? QStringLiteral("refused") : error.message();
        } catch (const DecodingError &) {
            return QStringLiteral("decoding");
        }
    }

private Q_SLOTS:
    // Qt Test calls this before each data row, not once per function, so rows share neither
    // folders nor preferences set here. The language is set again each time because outcome()
    // depends on it.
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }
    void cleanup()
    {
        // The path override is static and outlives the row. It is cleared before the temporary
        // folder goes away, since bundledConfiguration() points it inside that folder.
        TavrelUpdateConfiguration::setPathsForTesting(std::nullopt, std::nullopt);
        m_xdg.reset();
    }

    // Two kinds of failure are kept apart. A value of the wrong JSON type, or a number that does
    // not fit a 64-bit integer, gives "decoding"; a value of the right type that breaks a rule
    // gives "refused".
    void manifestFields_data()
    {
        QTest::addColumn<QString>("field");
        // The column holds a QJsonValue so that one table can carry numbers, text and whole
        // objects.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expected");
        auto row = [](const char *name, const char *field, const QJsonValue &value, const char *expected) {
            QTest::newRow(name) << QString::fromLatin1(field) << value << QString::fromLatin1(expected);
        };
        // The control row: schema 1 replaces itself, so a failure here points at the baseline or
        // the signer and not at a field rule.
        row("valid", "schema", 1, "manifest");
        row("schema 2", "schema", 2, "refused");
        row("schema text", "schema", QStringLiteral("1"), "decoding");
        row("version 1.2", "version", QStringLiteral("1.2"), "refused");
        row("version 1.2.3.4", "version", QStringLiteral("1.2.3.4"), "refused");
        // In many regular expression dialects a plain $ also matches just before a final line
        // feed, so this row catches a pattern that is not tied to the very end of the text.
        row("version with a line feed", "version", QStringLiteral("1.2.3\n"), "refused");
        // Each part of a version may reach 9999, as the accepted 9999.9999.9999 below shows; a
        // fifth digit is refused.
        row("version 10000.0.0", "version", QStringLiteral("10000.0.0"), "refused");
        // Accepted although outcome() also passes 0.0.0 as the running version: an equal version
        // is not a lower one, and build 43 is above 42.
        row("version 0.0.0", "version", QStringLiteral("0.0.0"), "manifest");
        row("version 9999.9999.9999", "version", QStringLiteral("9999.9999.9999"), "manifest");
        row("system 15", "minimumSystemVersion", QStringLiteral("15"), "refused");
        row("system 15.0.0.1", "minimumSystemVersion", QStringLiteral("15.0.0.1"), "refused");
        row("system 1000.0", "minimumSystemVersion", QStringLiteral("1000.0"), "refused");
        row("system 15.0", "minimumSystemVersion", QStringLiteral("15.0"), "manifest");
        row("system 15.0.1", "minimumSystemVersion", QStringLiteral("15.0.1"), "manifest");
        row("build 0", "build", 0, "refused");
        row("build 1000000000", "build", 1'000'000'000, "refused");
        row("build 999999999", "build", 999'999'999, "manifest");
        row("build fraction", "build", 43.5, "decoding");
        // 1e20 is above the largest signed 64-bit integer, about 9.22e18, so it fails while being
        // read as an integer, before the limit of 999999999 can matter. The two rows after it do
        // the same for schema and, at the negative end, for bytes.
        row("build past 64 bits", "build", 1e20, "decoding");
        row("schema past 64 bits", "schema", 1e300, "decoding");
        row("bytes below 64 bits", "bytes", -1e30, "decoding");
        row("architecture in capitals", "architecture", QStringLiteral("AMD64"), "refused");
        row("other architecture", "architecture", QStringLiteral("arm64"), "refused");
        row("url http", "url", QStringLiteral("http://updates.test/Tavrel-1.2.0.deb"), "refused");
        // Case is not treated alike across the address: a scheme in capitals is refused, while a
        // host or a .DEB ending in capitals is accepted further down.
        row("url scheme in capitals", "url", QStringLiteral("HTTPS://updates.test/Tavrel-1.2.0.deb"), "refused");
        row("url port 8443", "url", QStringLiteral("https://updates.test:8443/Tavrel-1.2.0.deb"), "refused");
        // 443 is the default port of https, so naming it changes nothing and is allowed; 8443
        // above is refused.
        row("url port 443", "url", QStringLiteral("https://updates.test:443/Tavrel-1.2.0.deb"), "manifest");
        row("url user", "url", QStringLiteral("https://me@updates.test/Tavrel-1.2.0.deb"), "refused");
        row("url query", "url", QStringLiteral("https://updates.test/Tavrel-1.2.0.deb?x=1"), "refused");
        row("url fragment", "url", QStringLiteral("https://updates.test/Tavrel-1.2.0.deb#x"), "refused");
        row("url other host", "url", QStringLiteral("https://elsewhere.test/Tavrel-1.2.0.deb"), "refused");
        row("url host in capitals", "url", QStringLiteral("https://UPDATES.test/Tavrel-1.2.0.deb"), "manifest");
        row("url DEB", "url", QStringLiteral("https://updates.test/Tavrel-1.2.0.DEB"), "manifest");
        row("url zip", "url", QStringLiteral("https://updates.test/Tavrel-1.2.0.zip"), "refused");
        row("url not text", "url", 3, "decoding");
        // Zero is refused, 500000000 is the largest size accepted and one byte more is refused.
        row("bytes 0", "bytes", 0, "refused");
        row("bytes 500000001", "bytes", 500'000'001, "refused");
        row("bytes 500000000", "bytes", 500'000'000, "manifest");
        row("sha256 upper case", "sha256", QString(64, QLatin1Char('A')), "refused");
        row("sha256 63 digits", "sha256", QString(63, QLatin1Char('a')), "refused");
        // A date needs a zone, either Z or an offset, and whole seconds. It must also exist in the
        // calendar, which 30 February does not.
        row("date without zone", "publishedAt", QStringLiteral("2026-05-01T10:00:00"), "refused");
        row("date with fraction", "publishedAt", QStringLiteral("2026-05-01T10:00:00.5Z"), "refused");
        row("date with offset", "publishedAt", QStringLiteral("2026-05-01T10:00:00+02:00"), "manifest");
        row("date impossible", "publishedAt", QStringLiteral("2026-02-30T10:00:00Z"), "refused");
        // The five baseline languages plus pt, nl and ja make eight entries, the most that is
        // accepted. It also shows that languages outside the baseline are allowed.
        QJsonObject eight = validManifest().value(QStringLiteral("notes")).toObject();
        eight.insert(QStringLiteral("pt"), QStringLiteral("a"));
        eight.insert(QStringLiteral("nl"), QStringLiteral("a"));
        eight.insert(QStringLiteral("ja"), QStringLiteral("a"));
        row("notes eight", "notes", eight, "manifest");
        // Adding ko to the accepted eight makes nine, so the count alone causes the refusal.
        QJsonObject nine = eight;
        nine.insert(QStringLiteral("ko"), QStringLiteral("a"));
        row("notes nine", "notes", nine, "refused");
        // Blanks and a line feed count as no text, so having the key is not enough.
        row("notes it blank", "notes", notesWith(QStringLiteral("it"), QStringLiteral(" \n ")), "refused");
        QJsonObject missing = validManifest().value(QStringLiteral("notes")).toObject();
        missing.remove(QStringLiteral("de"));
        row("notes without de", "notes", missing, "refused");
        // "é" written as e and a combining accent: two code points, one character.
        row("note of 20000 characters", "notes",
            notesWith(QStringLiteral("fr"), QString(20'000, QLatin1Char('x')).replace(0, 1, QStringLiteral("e\u0301"))),
            "manifest");
        // This text has the same QString length as the accepted note above, 20001 units. There two
        // units formed one character; here each x is its own, so the count is one over the limit.
        row("note of 20001 characters", "notes", notesWith(QStringLiteral("fr"), QString(20'001, QLatin1Char('x'))),
            "refused");
    }

    void manifestFields()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(QString, expected);
        // The field is replaced before signing, so the signature is good and the result comes from
        // the rule for that field.
        QJsonObject manifest = validManifest();
        manifest.insert(field, value);
        QCOMPARE(outcome(m_signer.document(manifest), m_signer.publicKey()), expected);
    }

    // The "change" codes are matched by name in envelope(). A code that matches no branch leaves
    // the document as signed, which gives "manifest", so a new row needs its branch as well.
    void envelope_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("as signed") << "none"
                                   << "manifest";
        QTest::newRow("key of 31 bytes") << "key31"
                                         << "refused";
        QTest::newRow("key of 33 bytes") << "key33"
                                         << "refused";
        QTest::newRow("another key") << "otherKey"
                                     << "refused";
        QTest::newRow("signature of 63 bytes") << "sig63"
                                               << "refused";
        QTest::newRow("signature of 65 bytes") << "sig65"
                                               << "refused";
        QTest::newRow("signature with a line break") << "sigBreak"
                                                     << "refused";
        QTest::newRow("payload without padding") << "payloadUnpadded"
                                                 << "refused";
        QTest::newRow("one payload byte changed") << "payloadByte"
                                                  << "refused";
        QTest::newRow("not JSON") << "notJson"
                                  << "decoding";
        QTest::newRow("no signature") << "noSignature"
                                      << "decoding";
        QTest::newRow("document of exactly 1000000 bytes") << "document1000000"
                                                           << "manifest";
        QTest::newRow("document of 1000001 bytes") << "document1000001"
                                                   << "refused";
        QTest::newRow("payload of exactly 500000 bytes") << "payload500000"
                                                         << "manifest";
        // The payload limit is what decides here, not the document limit: 500000 and 500001 bytes
        // both become 666668 Base64 characters, well under 1000000.
        QTest::newRow("payload of 500001 bytes") << "payload500001"
                                                 << "refused";
    }

    void envelope()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        // The signature covers these raw bytes, not their Base64 text, so the same array has to be
        // both signed and encoded.
        const QByteArray payload = QJsonDocument(validManifest()).toJson(QJsonDocument::Compact);
        QByteArray key = m_signer.publicKey();
        QJsonObject envelope{{QStringLiteral("payload"), QString::fromLatin1(payload.toBase64())},
                             {QStringLiteral("signature"), QString::fromLatin1(m_signer.sign(payload).toBase64())}};
        auto setSignature = [&](const QByteArray &raw) {
            envelope.insert(QStringLiteral("signature"), QString::fromLatin1(raw.toBase64()));
        };
        // A manifest padded (with an ignored key) to an exact payload size.
        auto paddedPayload = [&](qsizetype size) {
            // The manifest is measured with an empty "pad" and then filled with the difference.
            // Each p adds exactly one byte, so a base of 600 bytes and a target of 500000 would
            // take 499400 of them. It is signed again afterwards, leaving size as the only thing
            // in question.
            QJsonObject manifest = validManifest();
            manifest.insert(QStringLiteral("pad"), QString());
            const qsizetype base = QJsonDocument(manifest).toJson(QJsonDocument::Compact).size();
            manifest.insert(QStringLiteral("pad"), QString(size - base, QLatin1Char('p')));
            const QByteArray padded = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
            envelope.insert(QStringLiteral("payload"), QString::fromLatin1(padded.toBase64()));
            setSignature(m_signer.sign(padded));
        };
        // Stays empty except in the "notJson" case; empty means that the envelope is serialised at
        // the end.
        QByteArray document;
        if (change == QLatin1String("key31"))
            key.chop(1);
        else if (change == QLatin1String("key33"))
            key.append('k');
        else if (change == QLatin1String("otherKey"))
            key = UpdateFeedSigner().publicKey();
        else if (change == QLatin1String("sig63"))
            setSignature(m_signer.sign(payload).left(63));
        else if (change == QLatin1String("sig65"))
            setSignature(m_signer.sign(payload) + 'x');
        else if (change == QLatin1String("sigBreak")) {
            // The 64 signature bytes make 88 Base64 characters, and the break goes in the middle.
            // QByteArray::fromBase64 skips such characters by default, so the expected refusal
            // requires strict decoding.
            QString text = QString::fromLatin1(m_signer.sign(payload).toBase64());
            envelope.insert(QStringLiteral("signature"), text.insert(44, QLatin1Char('\n')));
        } else if (change == QLatin1String("payloadUnpadded")) {
            // Base64 ends in "=" only when the length is not a multiple of three. A blank after
            // the JSON is legal and supplies that when needed, so there is padding to leave out;
            // the loop adds one blank at most.
            QByteArray unpadded = payload;
            while (unpadded.toBase64().endsWith('=') == false)
                unpadded.append(' ');
            envelope.insert(QStringLiteral("payload"),
                            QString::fromLatin1(unpadded.toBase64(QByteArray::OmitTrailingEquals)));
            // Signed over the payload with its blank, so the missing padding is the sole reason
            // left to refuse.
            setSignature(m_signer.sign(unpadded));
        } else if (change == QLatin1String("payloadByte")) {
            // Turns the last digit of the first "1.2.0" into 1 and keeps the old signature. The
            // JSON remains well formed and equally long, so only the signature can reveal the
            // change.
            QByteArray changed = payload;
            changed[changed.indexOf("1.2.0") + 4] = '1';
            envelope.insert(QStringLiteral("payload"), QString::fromLatin1(changed.toBase64()));
        } else if (change == QLatin1String("notJson"))
            document = "not json";
        else if (change == QLatin1String("noSignature"))
            envelope.remove(QStringLiteral("signature"));
        else if (change == QLatin1String("payload500000"))
            paddedPayload(500'000);
        else if (change == QLatin1String("payload500001"))
            paddedPayload(500'001);
        // "document" has eight letters, so mid(8) reads the wanted size from the code itself. The
        // filler goes in the envelope, outside the signed payload, and therefore leaves the
        // signature valid.
        if (change.startsWith(QLatin1String("document"))) {
            const qsizetype size = change.mid(8).toLongLong();
            envelope.insert(QStringLiteral("zz"), QString());
            const qsizetype base = QJsonDocument(envelope).toJson(QJsonDocument::Compact).size();
            envelope.insert(QStringLiteral("zz"), QString(size - base, QLatin1Char('z')));
        }
        if (document.isEmpty())
            document = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
        QCOMPARE(outcome(document, key), expected);
    }

    // Two conditions must hold together: the build is strictly higher and the version is not
    // lower. The first row fails on the build although 1.2.0 is above 1.0.0, and the second fails
    // on the version although 43 is above 42.
    void newerOnly_data()
    {
        QTest::addColumn<int>("build");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("currentBuild");
        QTest::addColumn<QString>("currentVersion");
        QTest::addColumn<QString>("expected");
        QTest::newRow("same build") << 42 << "1.2.0" << 42 << "1.0.0"
                                    << "nothing";
        QTest::newRow("lower version by digits") << 43 << "1.9.0" << 42 << "1.10.0"
                                                 << "nothing";
        QTest::newRow("same version, higher build") << 43 << "1.10.0" << 42 << "1.10.0"
                                                    << "manifest";
        QTest::newRow("no running version") << 43 << "0.0.0" << 42 << "0.0.0"
                                            << "manifest";
    }

    void newerOnly()
    {
        QFETCH(int, build);
        QFETCH(QString, version);
        QFETCH(int, currentBuild);
        QFETCH(QString, currentVersion);
        QFETCH(QString, expected);
        QJsonObject manifest = validManifest();
        manifest.insert(QStringLiteral("build"), build);
        manifest.insert(QStringLiteral("version"), version);
        QCOMPARE(outcome(m_signer.document(manifest), m_signer.publicKey(), currentBuild, currentVersion), expected);
    }

    // A capital in the manifest's host is accepted by the field table, but a capital in the
    // configured list matches nothing. Hosts must therefore be listed in lower case.
    void listedHostsAreComparedAsWritten()
    {
        const TavrelUpdateConfiguration capitals{QUrl(QStringLiteral("https://updates.test/feed.json")),
                                                 {QStringLiteral("Updates.test")}};
        QCOMPARE(
            outcome(m_signer.document(validManifest()), m_signer.publicKey(), 42, QStringLiteral("0.0.0"), capitals),
            QStringLiteral("refused"));
    }

    // Uses a published Ed25519 vector, so signatureHolds() is measured against the standard and
    // not merely against UpdateFeedSigner. The signed message is empty, which must not be mistaken
    // for missing data.
    void rfc8032FirstVector()
    {
        const QByteArray publicKey = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        const QByteArray signature = hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a"
                                         "33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QVERIFY(TavrelUpdateSecurity::signatureHolds(QByteArray(), signature, publicKey));
        QVERIFY(!TavrelUpdateSecurity::signatureHolds(QByteArray("x"), signature, publicKey));
    }

    // Runs of digits compare by value, so 1.02 equals 1.2, yet a missing part is not a zero: 1.1
    // sorts before 1.1.0. The last row has numbers beyond 64 bits, which converting to an integer
    // would spoil.
    void numericOrder_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("order");
        QTest::newRow("1.9.0 < 1.10.0") << "1.9.0"
                                        << "1.10.0" << -1;
        QTest::newRow("equal") << "1.2.3"
                               << "1.2.3" << 0;
        QTest::newRow("leading zeros") << "1.02"
                                       << "1.2" << 0;
        QTest::newRow("2.0.0 > 1.10.0") << "2.0.0"
                                        << "1.10.0" << 1;
        QTest::newRow("prefix") << "1.1"
                                << "1.1.0" << -1;
        QTest::newRow("long runs") << "99999999999999999999"
                                   << "100000000000000000000" << -1;
    }

    void numericOrder()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, order);
        const int result = NumericText::compare(left, right);
        // Only the sign of the comparison is relied on. The expression reduces any magnitude to
        // -1, 0 or 1; a result of -5, for instance, gives 0 - 1 = -1.
        QCOMPARE((result > 0) - (result < 0), order);
    }

    void bundledConfiguration_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("usable");
        QTest::newRow("usable")
            << QByteArray("{\"feedURL\":\"https://updates.test/feed.json\",\"downloadHosts\":[\"updates.test\"]}")
            << true;
        QTest::newRow("no hosts") << QByteArray("{\"feedURL\":\"https://updates.test/feed.json\",\"downloadHosts\":[]}")
                                  << false;
        // The host list is filled in here and in the next row, so the feed address is the one
        // reason for the configuration to be unusable.
        QTest::newRow("http feed") << QByteArray(
                                          "{\"feedURL\":\"http://updates.test/feed.json\",\"downloadHosts\":[\"a\"]}")
                                   << false;
        QTest::newRow("feed with a query")
            << QByteArray("{\"feedURL\":\"https://updates.test/feed.json?x\",\"downloadHosts\":[\"a\"]}") << false;
        QTest::newRow("not JSON") << QByteArray("{") << false;
    }

    void bundledConfiguration()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, usable);
        const QString path = m_xdg->root() + QStringLiteral("/UpdatesConfiguration.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(json);
        // Closing writes out QFile's buffer; bundled() opens the path by itself and has to find
        // the complete text.
        file.close();
        TavrelUpdateConfiguration::setPathsForTesting(path, std::nullopt);
        QCOMPARE(TavrelUpdateConfiguration::bundled().has_value(), usable);
        // A missing file must give no configuration instead of an error. In the usable row a value
        // has just been returned, so this also shows that the earlier answer is not kept.
        TavrelUpdateConfiguration::setPathsForTesting(m_xdg->root() + QStringLiteral("/missing.json"), std::nullopt);
        QVERIFY(!TavrelUpdateConfiguration::bundled());
    }
};

QTEST_GUILESS_MAIN(TavrelUpdateParseTest)
#include "TavrelUpdateParseTest.moc"
