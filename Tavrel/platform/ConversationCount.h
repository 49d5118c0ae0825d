#pragma once

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"

// "1 conversation", "2 conversations": the count with the noun in the form
// its number takes in the interface language (French counts 0 and 1 in the
// singular, the other interface languages 1 alone).
inline QString conversationCount(int count)
{
    const bool singular = count == 1 || (count == 0 && AppLanguage::current() == QLatin1String("fr"));
    return singular ? L("%d conversation", count) : L("%d conversations", count);
}
