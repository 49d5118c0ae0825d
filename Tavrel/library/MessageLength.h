#pragma once

#include "Tavrel/library/MessageText.h"

// The user-perceived characters of `text`, counted no further than `limit`
// (which is returned when there are at least that many): a long message is
// decoded only as far as the count needs, for the checks that only compare
// a length with a threshold.
qsizetype graphemeCountUpTo(const MessageText &text, qsizetype limit);
