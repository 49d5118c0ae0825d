#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// One thread of a page of the local Codex history.
struct CodexThread {
    QString id;
    QString title;
    QString preview;

    static CodexThread fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const CodexThread &) const = default;
};

// The reply of the bridge's "read" operation: one Codex thread's messages.
struct CodexRead {
    struct Message {
        QString role;
        QString text;
        bool operator==(const Message &) const = default;
    };
    QString title;
    QList<Message> messages;

    static CodexRead fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const CodexRead &) const = default;
};
