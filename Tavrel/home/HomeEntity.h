#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One entity of the Home Assistant state list. Only ever decoded.
struct HomeEntity {
    struct Attributes {
        std::optional<QString> friendly_name;
    };

    QString entity_id;
    QString state;
    Attributes attributes;

    const QString &id() const { return entity_id; }
    // The friendly name when the server gives one (even empty), else the id.
    QString name() const;
    // The text before the first "."; the whole id when there is none.
    QString domain() const;
    // The services the application may call on the entity, by domain.
    QStringList services() const;

    // Throws DecodingError.
    static HomeEntity fromJson(const QJsonObject &object);
    // The whole state list; throws DecodingError for anything but an array
    // of entities.
    static QList<HomeEntity> listFromJson(const QByteArray &json);
};
