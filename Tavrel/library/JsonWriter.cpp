/*
 * Builds a JSON text by appending to one byte buffer, with a stack holding one flag per open
 * container that tells whether it already has an entry. Value methods and keys first go through
 * beforeValue(), which writes the comma, line break and indentation due at that point, so callers
 * give only content. A key raises a flag that makes the following value continue on the same line.
 * Nothing checks the nesting: begin and end calls must pair up, and finish() comes last because it
 * moves the buffer out.
 */
#include "Tavrel/library/JsonWriter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

constexpr char lowerHex[] = "0123456789abcdef";
constexpr char upperHex[] = "0123456789ABCDEF";

// A \u escape, for what JSON readers would otherwise lose: a lone
// surrogate, and U+FEFF, which Qt's reader drops where it opens a text (as
// it does an encoding mark at the start of a file).
void escapeUnit(char *&out, char16_t unit)
{
    *out++ = '\\';
    *out++ = 'u';
    *out++ = lowerHex[(unit >> 12) & 0xf];
    *out++ = lowerHex[(unit >> 8) & 0xf];
    *out++ = lowerHex[(unit >> 4) & 0xf];
    *out++ = lowerHex[unit & 0xf];
}

// Maps a UTF-16 unit to a number that compares in code-point order. Surrogates, which stand for
// characters above U+FFFF, move to the top, and the units from U+E000 slide down into the gap they
// leave.
char16_t codePointKey(char16_t unit)
{
    // 0xE000 to 0xFFFF becomes 0xD800 to 0xF7FF.
    if (unit >= 0xE000)
        return char16_t(unit - 0x800);
    // 0xD800 to 0xDFFF becomes 0xF800 to 0xFFFF, just above the range of the previous case, so no
    // two units share a key.
    if (unit >= 0xD800)
        return char16_t(unit + 0x2000);
    return unit;
}

} // namespace

JsonWriter::JsonWriter(Layout layout) : m_compact(layout == Layout::Compact)
{
    m_out.reserve(4096);
}

void JsonWriter::indent(qsizetype depth)
{
    // resize() leaves the new bytes uninitialised, so the fill has to cover exactly the 4 * depth
    // bytes added.
    const qsizetype size = m_out.size();
    m_out.resize(size + 4 * depth);
    std::fill(m_out.data() + size, m_out.data() + size + 4 * depth, ' ');
}

void JsonWriter::beforeValue()
{
    // The key already wrote the separator and indentation for this entry; its value must add
    // neither, and the flag is cleared so that the next entry gets them again.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    // A value outside any container is the document itself and has nothing to be separated from.
    if (m_hasEntries.isEmpty())
        return;
    if (m_compact) {
        if (m_hasEntries.last())
            m_out.append(',');
        m_hasEntries.last() = true;
        return;
    }
    // The first entry needs no line break here, since the opening bracket was written with one.
    // Later entries end the previous line with the comma.
    if (m_hasEntries.last())
        m_out.append(",\n", 2);
    m_hasEntries.last() = true;
    indent(m_hasEntries.size());
}

void JsonWriter::beginObject()
{
    beforeValue();
    if (m_compact)
        m_out.append('{');
    else
        m_out.append("{\n", 2);
    m_hasEntries.append(false);
}

void JsonWriter::endObject()
{
    if (m_compact) {
        m_hasEntries.removeLast();
        m_out.append('}');
        return;
    }
    // The flag is popped before indenting, so the brace lines up with the line that opened the
    // object. An empty object skips the line feed, as the one after its opening brace is enough.
    if (m_hasEntries.takeLast())
        m_out.append('\n');
    indent(m_hasEntries.size());
    m_out.append('}');
}

void JsonWriter::beginArray()
{
    beforeValue();
    if (m_compact)
        m_out.append('[');
    else
        m_out.append("[\n", 2);
    m_hasEntries.append(false);
}

void JsonWriter::endArray()
{
    if (m_compact) {
        m_hasEntries.removeLast();
        m_out.append(']');
        return;
    }
    if (m_hasEntries.takeLast())
        m_out.append('\n');
    indent(m_hasEntries.size());
    m_out.append(']');
}

// The name is copied byte for byte, with no escaping or conversion to UTF-8. It must therefore be
// plain ASCII without quotes, backslashes or control characters; other names go through the
// QStringView overload.
void JsonWriter::key(QLatin1StringView name)
{
    beforeValue();
    m_out.append('"');
    m_out.append(name.data(), name.size());
    // The length picks how much of the literal is used: 2 bytes stop at the colon for the compact
    // layout, 3 include the space.
    m_out.append("\": ", m_compact ? 2 : 3);
    m_afterKey = true;
}

void JsonWriter::key(QStringView name)
{
    beforeValue();
    m_out.append('"');
    escaped(name);
    m_out.append("\": ", m_compact ? 2 : 3);
    m_afterKey = true;
}

void JsonWriter::string(QStringView text)
{
    beforeValue();
    m_out.append('"');
    escaped(text);
    m_out.append('"');
}

void JsonWriter::string(const MessageText &text)
{
    beforeValue();
    m_out.append('"');
    escapedUtf8(text.utf8());
    m_out.append('"');
}

void JsonWriter::uuid(const QUuid &uuid)
{
    beforeValue();
    const QByteArray bytes = uuid.toRfc4122();
    // 32 hexadecimal digits, 4 dashes and 2 quotes make 38 bytes; there is no terminating zero, so
    // the length is passed to append().
    char text[38];
    text[0] = text[37] = '"';
    int position = 1;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[position++] = '-';
        const uchar byte = uchar(bytes[i]);
        text[position++] = upperHex[byte >> 4];
        text[position++] = upperHex[byte & 0xf];
    }
    m_out.append(text, 38);
}

void JsonWriter::number(double value)
{
    beforeValue();
    // Qt keeps a whole number that a double holds exactly as an integer.
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    // The limit also keeps the cast to qint64 in range. 3.0 is written as 3 and -0.0 as 0, while
    // 0.1 takes the next branch and gets the fewest digits that read back as the same double.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= exactLimit)
        m_out.append(QByteArray::number(qint64(value)));
    else if (std::isfinite(value))
        m_out.append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
    else
        m_out.append("null", 4);
}

void JsonWriter::integer(qint64 value)
{
    beforeValue();
    m_out.append(QByteArray::number(value));
}

void JsonWriter::value(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        // The order of object.keys() is not relied on: sorting here gives the nested objects the
        // same code-point order as the rest of the document.
        std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return codePointLess(a, b); });
        beginObject();
        for (const QString &name : std::as_const(keys)) {
            key(QStringView(name));
            this->value(object.value(name));
        }
        endObject();
        break;
    }
    case QJsonValue::Array:
        beginArray();
        for (const QJsonValueConstRef element : value.toArray())
            this->value(element);
        endArray();
        break;
    case QJsonValue::String:
        string(value.toString());
        break;
    case QJsonValue::Bool:
        boolean(value.toBool());
        break;
    case QJsonValue::Double: {
        // Integers the parser kept exact stay exact above 2^53.
        const double number = value.toDouble();
        const qint64 whole = value.toInteger(0);
        if (whole != 0 && std::fabs(number) > 9007199254740992.0)
            integer(whole);
        else
            this->number(number);
        break;
    }
    // Both null and undefined values end up here and are written as null.
    default:
        beforeValue();
        m_out.append("null", 4);
    }
}

void JsonWriter::boolean(bool value)
{
    beforeValue();
    if (value)
        m_out.append("true", 4);
    else
        m_out.append("false", 5);
}

// UTF-8 as it stands, the characters JSON requires escaped as Qt escapes
// them, and a lone surrogate and U+FEFF as \u escapes so that nothing is lost.
void JsonWriter::escaped(QStringView text)
{
    const char16_t *source = reinterpret_cast<const char16_t *>(text.data());
    const char16_t *const end = source + text.size();
    qsizetype size = m_out.size();
    // Three bytes per unit is enough for unescaped UTF-8, but a control character can take six, so
    // the loop may still have to grow the buffer.
    m_out.resize(size + text.size() * 3 + 16);
    char *out = m_out.data() + size;
    char *limit = m_out.data() + m_out.size();
    while (source != end) {
        // One pass writes at most 6 bytes, so a margin of 12 is ample. Growing can move the
        // buffer, which is why the position is saved as an offset and both pointers are taken
        // anew.
        if (limit - out < 12) {
            size = out - m_out.data();
            m_out.resize(m_out.size() * 2);
            out = m_out.data() + size;
            limit = m_out.data() + m_out.size();
        }
        const char16_t unit = *source++;
        if (unit < 0x80) {
            if (unit >= 0x20 && unit != u'"' && unit != u'\\') {
                *out++ = char(unit);
                continue;
            }
            *out++ = '\\';
            switch (unit) {
            case u'"':
                *out++ = '"';
                break;
            case u'\\':
                *out++ = '\\';
                break;
            case u'\b':
                *out++ = 'b';
                break;
            case u'\f':
                *out++ = 'f';
                break;
            case u'\n':
                *out++ = 'n';
                break;
            case u'\r':
                *out++ = 'r';
                break;
            case u'\t':
                *out++ = 't';
                break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = lowerHex[unit >> 4];
                *out++ = lowerHex[unit & 0xf];
            }
        } else if (unit < 0x800) {
            *out++ = char(0xc0 | (unit >> 6));
            *out++ = char(0x80 | (unit & 0x3f));
        } else if (unit == 0xFEFF) {
            escapeUnit(out, unit);
        } else if (unit < 0xD800 || unit > 0xDFFF) {
            *out++ = char(0xe0 | (unit >> 12));
            *out++ = char(0x80 | ((unit >> 6) & 0x3f));
            *out++ = char(0x80 | (unit & 0x3f));
        } else if (unit <= 0xDBFF && source != end && *source >= 0xDC00 && *source <= 0xDFFF) {
            // Joins a surrogate pair and consumes its second half. For 0xD83D 0xDE00: 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
            const char32_t point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(*source++) - 0xDC00);
            *out++ = char(0xf0 | (point >> 18));
            *out++ = char(0x80 | ((point >> 12) & 0x3f));
            *out++ = char(0x80 | ((point >> 6) & 0x3f));
            *out++ = char(0x80 | (point & 0x3f));
        } else {
            // Only the unpaired unit is consumed; whatever follows it is handled on the next pass.
            escapeUnit(out, unit);
        }
    }
    // Cuts off the room that was reserved but not used.
    m_out.resize(out - m_out.data());
}

// As escaped(), from the compact UTF-8 of MessageText: its bytes as they
// stand but for the escaped ASCII characters, and a lone surrogate's three
// bytes (0xED 0xA0-0xBF) and U+FEFF's (0xEF 0xBB 0xBF), written as \u escapes.
void JsonWriter::escapedUtf8(QByteArrayView text)
{
    const auto *data = reinterpret_cast<const uchar *>(text.data());
    const qsizetype size = text.size();
    // Start of the bytes not copied yet. Ordinary bytes only lengthen this run, which is appended
    // in one go when an escape interrupts it.
    qsizetype run = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const uchar byte = data[i];
        const bool surrogate = byte == 0xED && i + 2 < size && data[i + 1] >= 0xA0;
        const bool mark = byte == 0xEF && i + 2 < size && data[i + 1] == 0xBB && data[i + 2] == 0xBF;
        if (byte >= 0x20 && byte != '"' && byte != '\\' && !surrogate && !mark)
            continue;
        m_out.append(reinterpret_cast<const char *>(data + run), i - run);
        if (surrogate || mark) {
            const auto unit = char16_t(((byte & 0x0F) << 12) | ((data[i + 1] & 0x3F) << 6) | (data[i + 2] & 0x3F));
            char escape[6];
            char *out = escape;
            escapeUnit(out, unit);
            m_out.append(escape, sizeof escape);
            // With the loop's own increment this passes all three bytes.
            i += 2;
        } else {
            const char16_t unit = byte;
            // The byte is ASCII here, so it is a valid unit by itself, and escaped() keeps the
            // choice of short escapes in one place.
            escaped(QStringView(&unit, 1));
        }
        run = i + 1;
    }
    m_out.append(reinterpret_cast<const char *>(data + run), size - run);
}

JsonWriter JsonWriter::elements(Layout layout, qsizetype depth)
{
    JsonWriter writer(layout);
    // Only the number of flags matters for indentation: a depth of 2 starts each element 8 spaces
    // in. With the last flag false, the first element gets no comma; the joining writer supplies
    // it.
    writer.m_hasEntries = QList<bool>(depth, false);
    return writer;
}

void JsonWriter::appendElements(const QByteArray &written)
{
    // Returning before the flag is set lets an array that received nothing still close as an empty
    // one.
    if (written.isEmpty())
        return;
    m_out.append(separatorBeforeElements());
    m_out.append(written);
}

// Changes state as well as answering: it marks the open array as having entries, so call it once
// per non-empty batch, just before adding that batch. A container must be open.
QByteArray JsonWriter::separatorBeforeElements()
{
    // The separator an element written in place would have started with.
    const bool more = m_hasEntries.last();
    m_hasEntries.last() = true;
    if (!more)
        return {};
    return m_compact ? QByteArray(",") : QByteArray(",\n");
}

QByteArray JsonWriter::finish()
{
    if (!m_compact)
        m_out.append('\n');
    // Escaping reserves room for the worst case; encodings are often kept
    // (the sync holds one per record), so the spare room is given back. A
    // shrink in place: nothing is copied.
    m_out.squeeze();
    return std::move(m_out);
}

// Compares unit by unit through codePointKey(). U+1F600 starts with 0xD83D and would precede
// U+FFFD in plain UTF-16 order; the keys 0xF83D and 0xF7FD put it after.
bool JsonWriter::codePointLess(QStringView a, QStringView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t x = codePointKey(a[i].unicode());
        const char16_t y = codePointKey(b[i].unicode());
        if (x != y)
            return x < y;
    }
    // When one string begins with the other, the shorter comes first.
    return a.size() < b.size();
}
