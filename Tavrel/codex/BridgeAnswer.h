#pragma once

#include <QJsonObject>
#include <QString>

// The reply of the bridge's "ask" operation as its callers read it.
struct BridgeAnswer {
    QString text;

    // Throws DecodingError when "text" is missing or not a text.
    static BridgeAnswer fromJson(const QJsonObject &object);
    // Parses reply bytes first; throws DecodingError on anything but an object.
    static BridgeAnswer fromReply(const QByteArray &reply);
    bool operator==(const BridgeAnswer &) const = default;
};
