/*
 * Decides whether an update feed can be believed and whether it describes a release worth
 * offering. parse() follows one fixed path: size limits, the JSON envelope, strict Base64, the
 * Ed25519 signature, and only then the manifest's fields. A failed check leaves through refuse()
 * as a BridgeError, while bytes that are not a JSON object leave as a DecodingError. An empty
 * result means that the feed passed the checks but is not newer than the running build.
 */
#include "Tavrel/updates/TavrelUpdateSecurity.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/SystemLibraries.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/NumericText.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/updates/TavrelSignedUpdate.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSysInfo>

#include <sodium.h>

namespace TavrelUpdateSecurity {

namespace {

bool matchesWhole(const QString &pattern, const QString &value)
{
    // Anchored on the whole value: "1.2.3\n" must not pass as "$" would let it.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern),
                                        QRegularExpression::UseUnicodePropertiesOption);
    return expression.match(value).hasMatch();
}

// The pattern fixes the shape and the parser then checks the values: month 13 fits the pattern but
// gives an invalid date. The pattern also demands a zone, because Qt would read a text without one
// as local time.
bool strictInternetDate(const QString &text)
{
    if (!matchesWhole(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"),
                      text))
        return false;
    return QDateTime::fromString(text, Qt::ISODate).isValid();
}

// An array at the top level parses without error, so isObject() is tested as well.
QJsonObject decodeObject(const QByteArray &bytes, const char *what)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw DecodingError(QString::fromLatin1(what));
    return document.object();
}

} // namespace

QString failureText()
{
    return L("La mise à jour n’a pas pu être authentifiée. Aucun fichier ne sera ouvert.");
}

void refuse()
{
    throw BridgeError(failureText());
}

bool validURL(const QUrl &url)
{
    // An address that names no port reports -1, so it passes just like an explicit 443, while 8443
    // does not.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userName().isEmpty() && url.password().isEmpty() && (url.port() == -1 || url.port() == 443) &&
           !url.hasQuery() && !url.hasFragment();
}

bool validURL(const QString &text)
{
    // The URL parser lower-cases the scheme: the typed one must already be.
    if (!text.startsWith(QLatin1String("https:")))
        return false;
    // StrictMode makes a malformed address invalid, where the default tolerant mode would try to
    // repair it.
    return validURL(QUrl(text, QUrl::StrictMode));
}

QString debianArchitecture()
{
    const QString cpu = QSysInfo::buildCpuArchitecture();
    if (cpu == QLatin1String("x86_64"))
        return QStringLiteral("amd64");
    if (cpu == QLatin1String("arm64"))
        return QStringLiteral("arm64");
    if (cpu == QLatin1String("i386"))
        return QStringLiteral("i386");
    if (cpu == QLatin1String("arm"))
        return QStringLiteral("armhf");
    if (cpu == QLatin1String("power64"))
        return QStringLiteral("ppc64el");
    // Names that Qt and Debian share, such as riscv64, pass through unchanged. parse() compares
    // the result exactly, so a name that differs from Debian's needs its own case above.
    return cpu;
}

// decltype takes the pointer types from sodium.h without linking to the functions. Another
// libsodium call needs both a field here and its binding line below.
struct Sodium {
    decltype(&::sodium_init) sodium_init;
    decltype(&::crypto_sign_verify_detached) crypto_sign_verify_detached;
};

const LazyLibrary::Functions<Sodium> sodiumFunctions(SystemLibraries::sodium, [](LazyLibrary &library,
                                                                                 Sodium &functions) {
    functions.sodium_init = TAVREL_LAZY_FUNCTION(library, sodium_init);
    functions.crypto_sign_verify_detached = TAVREL_LAZY_FUNCTION(library, crypto_sign_verify_detached);
});

// Without the library nothing can be verified: the update is refused.
bool signatureHolds(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey)
{
    const Sodium *functions = sodiumFunctions.get();
    // The verify call gets bare pointers and reads 64 and 32 bytes from them, so both sizes must
    // be settled first. sodium_init() returns 1 when it has already run, which is why only
    // negative values count as failure.
    if (!functions || signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
        functions->sodium_init() < 0)
        return false;
    return functions->crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                                  reinterpret_cast<const unsigned char *>(message.constData()),
                                                  quint64(message.size()),
                                                  reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}

std::optional<QByteArray> strictBase64(const QByteArray &text)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // "QR==" carries the same byte as "QQ==" but encodes back to "QQ==", so it is turned away:
    // each value has exactly one accepted spelling. An empty text gives an empty array, not
    // nullopt, so callers check the size themselves.
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<TavrelUpdateManifest> parse(const QByteArray &document, const QByteArray &publicKey,
                                          const TavrelUpdateConfiguration &configuration, qint64 currentBuild,
                                          const QString &currentVersion, const QString &architecture)
{
    if (document.size() > 1'000'000)
        refuse();
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        refuse();
    const TavrelSignedUpdate envelope = TavrelSignedUpdate::fromJson(decodeObject(document, "feed"));
    // toLatin1() turns characters outside Latin-1 into "?", which is not in the Base64 alphabet,
    // so the conversion cannot make a bad text acceptable.
    const std::optional<QByteArray> payload = strictBase64(envelope.payload.toLatin1());
    if (!payload || payload->size() > 500'000)
        refuse();
    const std::optional<QByteArray> signature = strictBase64(envelope.signature.toUtf8());
    if (!signature || signature->size() != crypto_sign_BYTES)
        refuse();
    // The signature covers the decoded payload bytes, not their Base64 text nor the envelope
    // around them.
    if (!signatureHolds(*payload, *signature, publicKey))
        refuse();

    // Decoded only once the signature holds.
    const QJsonObject object = decodeObject(*payload, "manifest");
    const TavrelUpdateManifest manifest = TavrelUpdateManifest::fromJson(object);
    // The address is taken again as raw text because a QUrl has already normalised its scheme, and
    // validURL() must see what was typed.
    const QString typedURL = object.value(QStringLiteral("url")).toString();
    if (manifest.schema != 1)
        refuse();
    // TavrelUpdates puts this version into a file name, so it must stay digits and dots. [0-9] is
    // used because "\\d" would also match other scripts' digits under the Unicode option.
    if (!matchesWhole(QStringLiteral("[0-9]{1,4}\\.[0-9]{1,4}\\.[0-9]{1,4}"), manifest.version))
        refuse();
    if (!matchesWhole(QStringLiteral("[0-9]{1,3}(\\.[0-9]{1,3}){1,2}"), manifest.minimumSystemVersion))
        refuse();
    if (manifest.build < 1 || manifest.build >= 1'000'000'000)
        refuse();
    if (manifest.architecture != architecture)
        refuse();
    if (!validURL(typedURL))
        refuse();
    if (!configuration.downloadHosts.contains(manifest.url.host().toLower()))
        refuse();
    const QString path = manifest.url.path();
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // At least one character must stand between the last slash and the dot. In "/a/.deb" the slash
    // is at 2 and the dot at 3, so 3 <= 3 refuses it; "/a/b.deb" has its dot at 4 and passes.
    if (dot <= slash + 1 || path.mid(dot + 1).toLower() != QLatin1String("deb"))
        refuse();
    if (manifest.bytes < 1 || manifest.bytes > 500'000'000)
        refuse();
    if (!matchesWhole(QStringLiteral("[a-f0-9]{64}"), manifest.sha256))
        refuse();
    if (!strictInternetDate(manifest.publishedAt))
        refuse();
    if (manifest.notes.size() > 8)
        refuse();
    for (const char *language : {"fr", "en", "es", "de", "it"}) {
        // A language missing from the notes reads as an empty string, so it is refused like a
        // blank note.
        if (TextUnits::trimmed(manifest.notes.value(QString::fromLatin1(language))).isEmpty())
            refuse();
    }
    for (const QString &note : manifest.notes) {
        if (TextUnits::graphemeCount(note) > 20'000)
            refuse();
    }
    // Build and version must both hold. With 1.2.0 build 40 running, 1.2.0 build 41 is offered,
    // but 1.1.9 build 41 is not. These tests come last, so a malformed manifest is refused even
    // when it is old.
    if (manifest.build <= currentBuild)
        return std::nullopt;
    if (NumericText::compare(manifest.version, currentVersion) < 0)
        return std::nullopt;
    return manifest;
}

} // namespace TavrelUpdateSecurity
