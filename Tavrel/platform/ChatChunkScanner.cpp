/*
 * Extracts the text of a chunk's single choice in one forward pass, without building a JSON tree.
 * contentPiece() walks the outer object, choice() the one element of its choices, and both move
 * the same Scanner over the bytes. Each key must be one they know; the first surprise, in syntax
 * or in shape, ends the pass with no result. Nothing is rewound, so a Scanner is of no further use
 * after such a failure.
 */
#include "Tavrel/platform/ChatChunkScanner.h"

namespace ChatChunkScanner {

namespace {

// Views the caller's bytes without owning them, so these must outlive the scanner and the names
// key() hands out. A failed take() passes over white space only, which lets take(',') serve as a
// loop condition with the closing bracket tried next.
class Scanner {
public:
    explicit Scanner(QByteArrayView json) : m_at(json.data()), m_end(json.data() + json.size()) {}

    bool atEnd()
    {
        skipSpace();
        return m_at == m_end;
    }

    bool take(char expected)
    {
        skipSpace();
        if (m_at == m_end || *m_at != expected)
            return false;
        ++m_at;
        return true;
    }

    bool peek(char expected)
    {
        skipSpace();
        return m_at != m_end && *m_at == expected;
    }

    // A key and its colon; the key's bytes, which need no unescaping to be
    // compared with the plain names looked for (an escaped key matches none
    // and is then an unknown key).
    bool key(QByteArrayView &name)
    {
        skipSpace();
        if (m_at == m_end || *m_at != '"')
            return false;
        const char *start = ++m_at;
        while (m_at != m_end && *m_at != '"') {
            // Fails the scan rather than returning a name: one backslash in a key read here leaves
            // contentPiece() without a result. Keys inside skipped values go through anyKey(),
            // which accepts escapes.
            if (*m_at == '\\' || static_cast<unsigned char>(*m_at) < 0x20)
                return false;
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        name = QByteArrayView(start, m_at - start);
        ++m_at;
        return take(':');
    }

    // A string value, unescaped. Strict: no raw control character, only
    // JSON's escapes, surrogates in pairs, valid UTF-8.
    bool string(QString &out)
    {
        skipSpace();
        if (m_at == m_end || *m_at != '"')
            return false;
        ++m_at;
        out.clear();
        const char *run = m_at;
        bool plainAscii = true;
        // Appends the raw bytes since the last escape. Runs end only at a quote or a backslash,
        // ASCII bytes that never occur inside a UTF-8 sequence, so checking run by run is as
        // strict as checking the whole string. The check is skipped for runs without a byte of
        // 0x80 or above.
        auto flush = [&](const char *upTo) {
            if (upTo == run)
                return true;
            const QByteArrayView bytes(run, upTo - run);
            if (!plainAscii && !bytes.isValidUtf8())
                return false;
            out += QString::fromUtf8(bytes);
            plainAscii = true;
            return true;
        };
        while (m_at != m_end) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                if (!flush(m_at))
                    return false;
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80)
                plainAscii = false;
            if (c != '\\') {
                ++m_at;
                continue;
            }
            // The run goes out before the escape is decoded, to keep the text in order; `run` then
            // restarts after the escape.
            if (!flush(m_at))
                return false;
            if (++m_at == m_end)
                return false;
            switch (*m_at++) {
            case '"':
                out += QLatin1Char('"');
                break;
            case '\\':
                out += QLatin1Char('\\');
                break;
            case '/':
                out += QLatin1Char('/');
                break;
            case 'b':
                out += QLatin1Char('\b');
                break;
            case 'f':
                out += QLatin1Char('\f');
                break;
            case 'n':
                out += QLatin1Char('\n');
                break;
            case 'r':
                out += QLatin1Char('\r');
                break;
            case 't':
                out += QLatin1Char('\t');
                break;
            case 'u': {
                char16_t unit = 0;
                if (!hex(unit))
                    return false;
                // A low half is only valid straight after a high one, which the next branch
                // consumes together with it.
                if (QChar::isLowSurrogate(unit))
                    return false;
                if (QChar::isHighSurrogate(unit)) {
                    char16_t low = 0;
                    if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                        return false;
                    m_at += 2;
                    if (!hex(low) || !QChar::isLowSurrogate(low))
                        return false;
                    out += QChar(unit);
                    out += QChar(low);
                } else {
                    out += QChar(unit);
                }
                break;
            }
            default:
                return false;
            }
            run = m_at;
        }
        // The input ended before the closing quote.
        return false;
    }

    bool null() { return literal("null"); }

    // Any value, checked and passed over.
    bool skipValue(int depth = 0)
    {
        // Bounds the recursion, and so the stack, on nested input: the outermost value has depth
        // 0, and one at depth 33 is refused.
        if (depth > 32)
            return false;
        skipSpace();
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '"': {
            QString ignored;
            return string(ignored);
        }
        case '{': {
            ++m_at;
            if (take('}'))
                return true;
            // The empty object was handled above, so a key must follow the brace and every comma.
            // The array loop works alike: in [1,] the value after the comma starts at the bracket,
            // which number() refuses.
            do {
                if (!anyKey())
                    return false;
                if (!skipValue(depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        }
        case '[': {
            ++m_at;
            if (take(']'))
                return true;
            do {
                if (!skipValue(depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

private:
    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool literal(QByteArrayView word)
    {
        skipSpace();
        // What follows the word is left to the caller: after nullx the cursor stands on x, where
        // the next take() fails.
        if (m_end - m_at < word.size() || QByteArrayView(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool hex(char16_t &unit)
    {
        if (m_end - m_at < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_at++;
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                return false;
            // Four hex digits, first one highest: 00e9 goes 0, 0, 14, then 14 * 16 + 9 = 233. The
            // largest, ffff, just fits the 16 bits.
            unit = char16_t(unit * 16 + digit);
        }
        return true;
    }

    bool digits()
    {
        const char *start = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        return m_at != start;
    }

    // Checks JSON's number grammar without computing a value. For -0.5e3 it passes the sign, the
    // zero, the fraction and the exponent in turn.
    bool number()
    {
        if (m_at != m_end && *m_at == '-')
            ++m_at;
        if (m_at == m_end)
            return false;
        // A leading zero stands alone: 01 stops before the 1, and the caller's next take() fails
        // on it.
        if (*m_at == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        return true;
    }

    bool anyKey()
    {
        QString ignored;
        return string(ignored) && take(':');
    }

    const char *m_at;
    const char *m_end;
};

// Keys of a chunk beside its choices that say nothing about the answer.
bool isPlainChunkKey(QByteArrayView name)
{
    // These may come in any order and even repeat, as their values are checked and dropped. Any
    // other key beside choices, usage for instance, makes contentPiece() return nothing.
    return name == "id" || name == "object" || name == "created" || name == "model" || name == "system_fingerprint" ||
           name == "service_tier";
}

// The one choice: a delta with text, no finish reason yet.
bool choice(Scanner &scanner, std::optional<QString> &content)
{
    if (!scanner.take('{'))
        return false;
    // One flag per key: a repeated key fails its condition, falls through to the last branch and
    // is refused.
    bool delta = false;
    bool finish = false;
    bool index = false;
    bool logprobs = false;
    do {
        QByteArrayView name;
        if (!scanner.key(name))
            return false;
        if (name == "delta" && !delta) {
            delta = true;
            if (!scanner.take('{'))
                return false;
            bool role = false;
            do {
                QByteArrayView field;
                if (!scanner.key(field))
                    return false;
                // `content` itself marks the key as seen. Its value must be a string, so a null
                // here refuses the chunk; so does an empty delta, since a key must follow its
                // brace.
                if (field == "content" && !content) {
                    QString text;
                    if (!scanner.string(text))
                        return false;
                    content = std::move(text);
                } else if (field == "role" && !role) {
                    role = true;
                    QString ignored;
                    if (!scanner.string(ignored))
                        return false;
                } else {
                    return false;
                }
            } while (scanner.take(','));
            if (!scanner.take('}'))
                return false;
        } else if (name == "finish_reason" && !finish) {
            finish = true;
            // Only null passes: a chunk that gives a reason is refused even if it also carries
            // text.
            if (!scanner.null())
                return false;
        } else if (name == "logprobs" && !logprobs) {
            logprobs = true;
            if (!scanner.null())
                return false;
        } else if (name == "index" && !index) {
            index = true;
            // Any well-formed value will do; it is not compared with 0.
            if (!scanner.skipValue())
                return false;
        } else {
            return false;
        }
    } while (scanner.take(','));
    return scanner.take('}');
}

} // namespace

std::optional<QString> contentPiece(QByteArrayView json)
{
    Scanner scanner(json);
    if (!scanner.take('{'))
        return std::nullopt;
    std::optional<QString> content;
    bool choices = false;
    do {
        QByteArrayView name;
        if (!scanner.key(name))
            return std::nullopt;
        if (name == "choices" && !choices) {
            choices = true;
            // Exactly one choice: an empty array fails at the missing brace, a second element at
            // the comma where the closing bracket is due.
            if (!scanner.take('[') || !choice(scanner, content) || !scanner.take(']'))
                return std::nullopt;
        } else if (isPlainChunkKey(name)) {
            if (!scanner.skipValue())
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    } while (scanner.take(','));
    // Only white space may follow the outer object.
    if (!scanner.take('}') || !scanner.atEnd())
        return std::nullopt;
    // Still without a value when choices is absent or its delta holds just a role, which callers
    // cannot tell from a refused chunk. A content of "" does give a value, an empty string.
    return content;
}

} // namespace ChatChunkScanner
