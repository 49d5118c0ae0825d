#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// Most events of a streamed chat completion only carry the answer's next
// piece ({"choices":[{"delta":{"content":"…"},"finish_reason":null,…}],
// "id":…}); a local server sends hundreds a second. Such an event is read
// here in one pass without building a JSON document. Anything else (a role
// without text, reasoning, tool calls, a refusal, a finish reason, usage,
// timings, an error, a key met twice, an unknown key, text that is not
// strict JSON) gives none, and is left to a whole parse.
namespace ChatChunkScanner {

std::optional<QString> contentPiece(QByteArrayView json);

} // namespace ChatChunkScanner
