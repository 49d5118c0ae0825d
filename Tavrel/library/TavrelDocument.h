#pragma once

#include "Tavrel/library/RecordJson.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

// A text document attached to a conversation: only its name and text survive.
struct TavrelDocument {
    QUuid id;
    QString name;
    QString text;

    TavrelDocument(QString name, QString text, QUuid id = QUuid::createUuid())
        : id(id), name(std::move(name)), text(std::move(text))
    {}
    explicit TavrelDocument(BlankRecord) {}

    static TavrelDocument fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const TavrelDocument &) const = default;
};
