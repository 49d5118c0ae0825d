#pragma once

#include "Tavrel/library/RecordDate.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// What is known of one hosted engine from its last reply (and, for
// DeepSeek, its last balance refresh). Lives in memory only.
struct ProviderUsage {
    // One rate-limit family of the last reply.
    struct Rate {
        QString id;                   // "requests", "tokens", "input-tokens" or "output-tokens"
        qint64 remaining = 0;         // never negative
        std::optional<qint64> limit;  // as sent, zero and negative included
        std::optional<QString> reset; // the header's text, never parsed

        bool operator==(const Rate &) const = default;
    };

    // Currency code to decimal text, filled by the balance refresh.
    QMap<QString, QString> grantedBalance;
    QMap<QString, QString> toppedUpBalance;
    QString model;
    QList<Rate> rates; // in the order requests, tokens, input-tokens, output-tokens
    std::optional<qint64> input;
    std::optional<qint64> output;
    double observedAt = RecordDate::now();
    QMap<QString, QString> balance;
};
