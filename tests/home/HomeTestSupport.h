/*
 * Builds the JSON that a test's loopback server answers for a state list: homeState() makes the
 * object of one entity, and homeStates() gathers such objects into the array of a reply with
 * status 200.
 */
#pragma once

#include "tests/support/LoopbackHttpServer.h"

#include <QJsonArray>
#include <QJsonObject>

// A Home Assistant state list as the server sends it.
inline QJsonObject homeState(const QString &id, const QString &state, const QString &friendlyName = QString())
{
    QJsonObject attributes;
    // A null name leaves friendly_name out altogether; an empty but non-null name is still sent.
    if (!friendlyName.isNull())
        attributes.insert(QStringLiteral("friendly_name"), friendlyName);
    return QJsonObject{{QStringLiteral("entity_id"), id},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("attributes"), attributes}};
}

inline LoopbackHttpServer::Reply homeStates(const QList<QJsonObject> &states)
{
    QJsonArray array;
    for (const QJsonObject &state : states)
        array.append(state);
    return LoopbackHttpServer::Reply::json(200, array);
}
