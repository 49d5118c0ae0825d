/*
 * Makes the random values and encodings that a sign-in sends, and judges the request that comes
 * back. random gives the verifier and the state, challenge derives what the browser step shows of
 * the verifier, and form writes the body of a token request. callback then accepts a code only
 * after the request line, the address, the Host header, the parameter names and the state have all
 * passed, in that order. The functions keep no state between calls, so the caller holds the
 * values.
 */
#include "Tavrel/engines/OAuthProof.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

#include <QCryptographicHash>
#include <QList>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <sys/random.h>

namespace OAuthProof {

namespace {

// getrandom may give fewer bytes than asked: after 20 of 32, the next call asks for the remaining
// 12.
bool fillRandom(char *buffer, size_t size)
{
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it gave anything, so it is simply tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += size_t(got);
    }
    return true;
}

QByteArray percentEncoded(const QString &text)
{
    static const QByteArray unreserved("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~");
    QByteArray result;
    for (const char byte : text.toUtf8()) {
        if (unreserved.contains(byte)) {
            result.append(byte);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // char may be signed, and a byte above 0x7F would then give a negative index. "é" is
            // the bytes C3 A9 and becomes %C3%A9.
            const auto value = static_cast<unsigned char>(byte);
            result.append('%');
            result.append(hex[value >> 4]);
            result.append(hex[value & 0x0F]);
        }
    }
    return result;
}

// Unicode space separators and tabs, as the Host value is trimmed.
bool isHostPadding(QChar character)
{
    return character == QLatin1Char('\t') || character.category() == QChar::Separator_Space;
}

QString trimmedHostValue(QStringView value)
{
    qsizetype start = 0;
    qsizetype end = value.size();
    while (start < end && isHostPadding(value[start]))
        ++start;
    while (end > start && isHostPadding(value[end - 1]))
        --end;
    return value.mid(start, end - start).toString();
}

struct QueryItem {
    QString name;
    std::optional<QString> value; // absent when the item has no "="
};

// Splits before decoding, so an encoded "&" or "=" stays inside its value. From "a&b=&c=1=2" come
// a without a value, b with an empty one and c with "1=2".
QList<QueryItem> queryItems(const QString &query)
{
    QList<QueryItem> items;
    if (query.isEmpty())
        return items;
    // fromPercentEncoding leaves "+" alone: a plus sign stays a plus sign.
    for (const QString &piece : query.split(QLatin1Char('&'))) {
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        QueryItem item;
        if (equals < 0) {
            item.name = QUrl::fromPercentEncoding(piece.toUtf8());
        } else {
            item.name = QUrl::fromPercentEncoding(piece.left(equals).toUtf8());
            item.value = QUrl::fromPercentEncoding(piece.mid(equals + 1).toUtf8());
        }
        items.append(std::move(item));
    }
    return items;
}

} // namespace

QString base64URL(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString random()
{
    char bytes[32];
    if (!fillRandom(bytes, sizeof bytes))
        throw BridgeError(L("La connexion sécurisée n’a pas pu démarrer."));
    return base64URL(QByteArray(bytes, sizeof bytes));
}

QString challenge(const QString &verifier)
{
    // The hash covers the verifier's text as sent, not the 32 bytes behind it.
    return base64URL(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QByteArray form(const QMap<QString, QString> &pairs)
{
    // Unicode scalar order, which UTF-16 order is not beyond the BMP.
    QList<QString> keys = pairs.keys();
    // U+10000 is stored as D800 DC00 and would sort before U+FFFF in UTF-16; compared as scalars
    // it comes after.
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    QByteArray result;
    for (const QString &key : keys) {
        if (!result.isEmpty())
            result.append('&');
        result.append(percentEncoded(key));
        result.append('=');
        result.append(percentEncoded(pairs.value(key)));
    }
    return result;
}

Callback callback(const QString &request, const QString &state, quint16 port)
{
    const QStringList lines = request.split(QStringLiteral("\r\n"));
    const QStringList requestLine = lines.first().split(QLatin1Char(' '));
    // Two spaces in a row give an extra empty part, so such a line is refused too.
    if (requestLine.size() != 3)
        return Callback::invalid();
    const QString &target = requestLine[1];
    const QString prefix = QString::fromLatin1(callbackPath) + QLatin1Char('?');
    if (requestLine[0] != QLatin1String("GET") || requestLine[2] != QLatin1String("HTTP/1.1") ||
        !target.startsWith(prefix))
        return Callback::invalid();

    const QString authority = QStringLiteral("127.0.0.1:") + QString::number(port);
    // The target is parsed as a whole address in strict mode, so a malformed one or one with a
    // fragment is refused, even though it starts with the right path.
    const QUrl url(QStringLiteral("http://") + authority + target, QUrl::StrictMode);
    if (!url.isValid() || url.path(QUrl::FullyDecoded) != QLatin1String(callbackPath) || url.hasFragment())
        return Callback::invalid();

    QStringList hosts;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Skips the 5 characters of "host:", whose case does not matter.
        if (lines[i].toLower().startsWith(QLatin1String("host:")))
            hosts.append(trimmedHostValue(QStringView(lines[i]).mid(5)));
    }
    if (hosts.size() != 1 || hosts.first() != authority)
        return Callback::invalid();

    // Without a fragment, everything after the first "?" is the query.
    const QList<QueryItem> items = queryItems(target.mid(prefix.size()));
    // Names are compared after decoding, so "state" and "st%61te" count as the same name and the
    // request is refused.
    QSet<QString> names;
    for (const QueryItem &item : items) {
        if (names.contains(item.name))
            return Callback::invalid();
        names.insert(item.name);
    }
    auto find = [&items](const char *name) -> const QueryItem * {
        for (const QueryItem &item : items) {
            if (item.name == QLatin1String(name))
                return &item;
        }
        return nullptr;
    };

    const QueryItem *stateItem = find("state");
    // Checked before the error, so a request that does not know the state cannot end the sign-in
    // as denied; it is only invalid.
    if (!stateItem || !stateItem->value || *stateItem->value != state)
        return Callback::invalid();
    if (find("error"))
        return Callback::denied();
    const QueryItem *codeItem = find("code");
    // The code must take 1 to 4095 bytes in UTF-8.
    if (!codeItem || !codeItem->value || codeItem->value->isEmpty() ||
        codeItem->value->toUtf8().size() >= maximumCodeBytes)
        return Callback::invalid();
    return Callback::ofCode(*codeItem->value);
}

} // namespace OAuthProof
