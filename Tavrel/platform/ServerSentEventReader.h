#pragma once

#include <QByteArray>

#include <functional>

// Server-sent events read as they arrive: "field: value" lines, an empty
// line ending each event. Only the "data" and "error" fields matter here
// (llama.cpp reports a failure inside a stream as an "error" event); an
// event cut off by the end of the stream is never dispatched. Linear in the
// bytes read, however they are cut into pieces.
class ServerSentEventReader {
public:
    using Handler = std::function<bool(const QByteArray &field, const QByteArray &data)>;

    // Reads one more piece; dispatches each event it completes. Returns false
    // as soon as `onEvent` does (the rest of the piece is then left unread).
    bool feed(const QByteArray &bytes, const Handler &onEvent);

private:
    QByteArray m_buffer;
    qsizetype m_searched = 0; // bytes of m_buffer known to hold no line end
    QByteArray m_field;
    QByteArray m_data;
};
