/*
 * Cuts the incoming bytes into lines and gathers an event's fields until an empty line hands them
 * to the handler. An unfinished line or event waits in the members for the next piece. One reader
 * therefore serves one stream, fed in order.
 */
#include "Tavrel/platform/ServerSentEventReader.h"

#include <QByteArrayView>

#include <algorithm>

bool ServerSentEventReader::feed(const QByteArray &bytes, const Handler &onEvent)
{
    m_buffer += bytes;
    qsizetype start = 0;
    bool going = true;
    while (going) {
        // An unfinished line is searched on from where the last piece ended,
        // so a long line costs its length once, not once per piece.
        const qsizetype end = m_buffer.indexOf('\n', std::max(start, m_searched));
        if (end < 0) {
            m_searched = m_buffer.size();
            break;
        }
        QByteArrayView line = QByteArrayView(m_buffer).sliced(start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty()) {
            if (!m_field.isEmpty())
                going = onEvent(m_field, m_data);
            m_field.clear();
            m_data.clear();
            continue;
        }
        if (line.startsWith(':'))
            continue;
        const qsizetype colon = line.indexOf(':');
        const QByteArrayView field = colon < 0 ? line : line.first(colon);
        QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
        if (value.startsWith(' '))
            value = value.sliced(1);
        if (field != "data" && field != "error")
            continue;
        // An error line renames an event begun by data, never the reverse: "data: a" then "error:
        // b" gives field "error" with "a\nb".
        if (field == "error" || m_field.isEmpty())
            m_field = field.toByteArray();
        if (!m_data.isEmpty())
            m_data += '\n';
        m_data += value;
    }
    // After "data: a\nda", 8 bytes go and m_searched drops from 10 to 2, just past "da".
    m_buffer.remove(0, start);
    m_searched = std::max<qsizetype>(0, m_searched - start);
    return going;
}
