#include "Tavrel/library/MessageLength.h"

#include "Tavrel/library/CompactText.h"
#include "Tavrel/platform/TextUnits.h"

#include <algorithm>

qsizetype graphemeCountUpTo(const MessageText &text, qsizetype limit)
{
    if (limit <= 0)
        return 0;
    const QByteArray &bytes = text.utf8();
    // A character takes at least one byte: a prefix is decoded, and a longer
    // one only while the characters it holds fall short of the limit. A
    // character the cut splits still counts once, as in the whole text.
    qsizetype length = std::max<qsizetype>(limit, 64);
    for (;;) {
        if (length >= bytes.size())
            return std::min(TextUnits::graphemeCount(text.toString()), limit);
        qsizetype cut = length;
        while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0) == 0x80)
            --cut;
        if (TextUnits::graphemeCount(CompactText::decode(QByteArrayView(bytes).first(cut))) >= limit)
            return limit;
        length *= 2;
    }
}
