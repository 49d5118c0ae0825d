#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// One approval the user chose to remember: what kind of action, on which
// target (folded into `id`), for which engine.
struct RememberedPermission {
    QString id; // 64 lower-case hexadecimal digits
    QString provider;
    QString kind;
    QString label;
    double createdAt = 0;
    // true: forgotten when the application quits; false or absent: kept in the file.
    std::optional<bool> sessionOnly;

    // A new rule for kind, target and provider, created now. The identifier
    // is the SHA-256 of ruleKey(), so equal triples give equal identifiers.
    static RememberedPermission rule(const QString &kind, const QString &target, const QString &provider,
                                     const QString &label);
    // The compact JSON array [kind, target, provider] that the identifier
    // hashes, with every "/" written as "\/".
    static QByteArray ruleKey(const QString &kind, const QString &target, const QString &provider);
    // JSON string form used by ruleKey(): quotes, backslash, slash and
    // control characters escaped, everything else as UTF-8. Never fails.
    static QByteArray jsonString(const QString &text);

    static RememberedPermission fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const RememberedPermission &) const = default;
};
