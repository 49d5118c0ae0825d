#pragma once

#include <QByteArray>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringView>
#include <QUuid>

// A streaming writer of pretty-printed JSON in the exact layout of
// QJsonDocument::toJson(Indented): four spaces per level, "key": value, and
// the same escaping. It writes keys in the order the caller gives them, so
// record writers emit their keys already sorted, and it builds no QJsonObject:
// large libraries are written several times faster than through QJsonDocument.
class JsonWriter {
public:
    JsonWriter();

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Inside an object: the key of the next value.
    void key(QLatin1StringView name);
    void key(QStringView name);

    void string(QStringView text);
    void uuid(const QUuid &uuid);
    // Non-finite numbers have no JSON form: the caller checks them first.
    void number(double value);
    void boolean(bool value);

    // The document, ending with a line feed like Qt's writer.
    QByteArray finish();

    // Code-point order, which is UTF-16 order except that characters beyond
    // the basic plane sort after U+E000…U+FFFF.
    static bool codePointLess(QStringView a, QStringView b);

private:
    void beforeValue();
    void indent(qsizetype depth);
    void escaped(QStringView text);

    QByteArray m_out;
    QList<bool> m_hasEntries; // per open container
    bool m_afterKey = false;
};
