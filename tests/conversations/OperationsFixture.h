/*
 * Small helpers shared by the conversation tests, which build messages and spell ids the way
 * result file names are written, in upper case without braces.
 */
#pragma once

#include "tests/store/StoreFixture.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/RunningAnswer.h"

#include "Tavrel/library/StoreTask.h"

#include <QCoroSignal>
#include <QPointer>
#include <QTest>

namespace Operations {

using RunningAnswer::startAnswer;
using RunningAnswer::untilCancelled;

inline ChatMessage message(const QString &role, const QString &text)
{
    return ChatMessage(role, text);
}

inline QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace Operations
