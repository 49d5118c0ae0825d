#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringView>
#include <QUuid>

#include "Tavrel/library/MessageText.h"

#include <utility>

// A streaming writer of pretty-printed JSON in the exact layout of
// QJsonDocument::toJson(Indented): four spaces per level, "key": value, and
// the same escaping, but for U+FEFF, written "\ufeff": Qt's reader drops a
// raw one that opens a text, and keeps the escaped one. It writes keys in the
// order the caller gives them, so record writers emit their keys already
// sorted, and it builds no QJsonObject: large libraries are written several
// times faster than through QJsonDocument.
// The compact layout (no white space, no final line feed) keeps the same key
// order and escaping, so one value always gives the same bytes.
class JsonWriter {
public:
    enum class Layout { Indented, Compact };
    explicit JsonWriter(Layout layout = Layout::Indented);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Inside an object: the key of the next value.
    void key(QLatin1StringView name);
    void key(QStringView name);

    void string(QStringView text);
    void string(const QString &text) { string(QStringView(text)); }
    // The same bytes as string(text.toString()), written from its UTF-8.
    void string(const MessageText &text);
    void uuid(const QUuid &uuid);
    // Non-finite numbers have no JSON form: the caller checks them first.
    void number(double value);
    // Exact over the whole 64-bit range, never through a double.
    void integer(qint64 value);
    void boolean(bool value);
    // Any JSON value, objects with their keys in code-point order.
    void value(const QJsonValue &value);

    // The document; the indented layout ends with a line feed like Qt's writer.
    QByteArray finish();

    // Elements of an array written apart (on another thread) and joined in
    // order: a writer of elements inside `depth` open containers, the array
    // included, whose bytes takeElements() gives. The writer that holds the
    // array open either appends them, or, when the document is kept in parts,
    // gives what it wrote so far (takeWritten) and the separator that goes
    // before the next elements. Either way the bytes are those of writing
    // the elements in place.
    static JsonWriter elements(Layout layout, qsizetype depth);
    QByteArray takeElements() { return std::move(m_out); }
    void appendElements(const QByteArray &written);
    QByteArray separatorBeforeElements();
    QByteArray takeWritten() { return std::exchange(m_out, QByteArray()); }

    // Code-point order, which is UTF-16 order except that characters beyond
    // the basic plane sort after U+E000…U+FFFF.
    static bool codePointLess(QStringView a, QStringView b);

private:
    void beforeValue();
    void indent(qsizetype depth);
    void escaped(QStringView text);
    void escapedUtf8(QByteArrayView text);

    QByteArray m_out;
    QList<bool> m_hasEntries; // per open container
    bool m_afterKey = false;
    bool m_compact = false;
};
