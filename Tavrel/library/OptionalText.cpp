#include "Tavrel/library/OptionalText.h"

#include <array>

OptionalText OptionalText::repeated(QString text)
{
    // A few recent texts per thread: no lock, and a decode on several
    // threads shares within each.
    thread_local std::array<OptionalText, 8> recent;
    thread_local unsigned next = 0;
    for (const OptionalText &candidate : recent)
        if (candidate && candidate->size() == text.size() && *candidate == text)
            return candidate;
    OptionalText made(std::move(text));
    recent[next++ % recent.size()] = made;
    return made;
}
