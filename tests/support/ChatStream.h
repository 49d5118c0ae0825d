#pragma once

#include <QByteArray>
#include <QString>

// Server-sent events of a chat-completions stream, as a hosted or local
// OpenAI-style server sends them.
namespace ChatStream {

// One event adding `text` to the answer.
QByteArray piece(const QString &text);

// The last event before "[DONE]": the answer stopped normally, with its token
// counts.
QByteArray ending(qint64 promptTokens = 40, qint64 completionTokens = 3);

} // namespace ChatStream
