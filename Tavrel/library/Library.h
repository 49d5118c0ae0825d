#pragma once

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Project.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class JsonWriter;

// The root record of the library file: every conversation, project and agent.
struct Library {
    QList<Conversation> conversations;
    QList<Project> projects;
    std::optional<QList<AgentConfig>> agents;

    static Library fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const Library &) const = default;

    // The library document: pretty-printed UTF-8 JSON with the keys of every
    // object in code-point order, in the layout of QJsonDocument::toJson().
    // decode() throws DecodingError (a French sentence through L) for anything
    // but one complete library; encode() throws it for a non-finite number.
    static Library decode(const QByteArray &bytes);
    QByteArray encode() const;
    // The same bytes in consecutive parts, written on several threads in a
    // large library and never joined: for writing straight to a file.
    QList<QByteArray> encodeParts() const;
    // A file that holds a bare array of conversations (the oldest library form).
    static QList<Conversation> decodeConversationArray(const QByteArray &bytes);

    // One item in the library's own key order and escaping, for other
    // documents made of library items (sync records). Throw like encode().
    static void write(JsonWriter &out, const Conversation &conversation);
    static void write(JsonWriter &out, const Project &project);
    static void write(JsonWriter &out, const AgentConfig &agent);
    // Whether write() takes `conversation` without throwing, told without
    // writing it: messages not built yet are not built.
    static bool writable(const Conversation &conversation);
};
