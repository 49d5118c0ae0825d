/*
 * Builds rules whose identifier is a hash of what they allow, and carries them to and from JSON.
 * rule() hashes the bytes of ruleKey(), which escapes its three parts with jsonString(). The
 * target has no field of its own, so a saved rule can be matched against a newly built one, but
 * the target cannot be read back from it. Changing a single byte of the key format gives new
 * identifiers, and rules saved earlier stop matching.
 */
#include "Tavrel/computer/RememberedPermission.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"

#include <QCryptographicHash>

using namespace RecordJson;

QByteArray RememberedPermission::jsonString(const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 8);
    out.append('"');
    for (const char c : utf8) {
        // Unsigned, because a plain char can be negative for UTF-8 bytes above 0x7f and would then
        // pass the test for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '/':
            out.append("\\/");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
    return out;
}

QByteArray RememberedPermission::ruleKey(const QString &kind, const QString &target, const QString &provider)
{
    // The quotes and escapes keep the three parts apart whatever they contain: a, b/c and d give
    // ["a","b\/c","d"].
    return '[' + jsonString(kind) + ',' + jsonString(target) + ',' + jsonString(provider) + ']';
}

RememberedPermission RememberedPermission::rule(const QString &kind, const QString &target, const QString &provider,
                                                const QString &label)
{
    RememberedPermission permission;
    const QByteArray digest = QCryptographicHash::hash(ruleKey(kind, target, provider), QCryptographicHash::Sha256);
    permission.id = QString::fromLatin1(digest.toHex());
    permission.provider = provider;
    permission.kind = kind;
    permission.label = label;
    // Not part of the hash, like the label: the same rule made later keeps its identifier.
    permission.createdAt = RecordDate::now();
    return permission;
}

RememberedPermission RememberedPermission::fromJson(const QJsonObject &object)
{
    RememberedPermission permission;
    permission.id = requireString(object, QStringLiteral("id"));
    permission.provider = requireString(object, QStringLiteral("provider"));
    permission.kind = requireString(object, QStringLiteral("kind"));
    permission.label = requireString(object, QStringLiteral("label"));
    permission.createdAt = requireNumber(object, QStringLiteral("createdAt"));
    permission.sessionOnly = optionalBool(object, QStringLiteral("sessionOnly"));
    return permission;
}

QJsonObject RememberedPermission::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("provider"), provider},
                       {QStringLiteral("kind"), kind},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("createdAt"), createdAt}};
    put(object, QStringLiteral("sessionOnly"), sessionOnly);
    return object;
}
