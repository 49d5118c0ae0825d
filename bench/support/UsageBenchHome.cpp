/*
 * Swaps process-wide widget state in once m_home is built, and resets it in the destructor body,
 * which runs before m_home is destroyed.
 */
#include "bench/support/UsageBenchHome.h"

#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"

UsageBenchHome::UsageBenchHome(const QJsonObject &preferences) : m_home(preferences)
{
    WidgetTimelines::setCurrent(std::make_shared<RecordingWidgetTimelines>());
    ZefraWidgets::resetForTesting();
}

UsageBenchHome::~UsageBenchHome()
{
    UsageJournal::resetSharedForTesting();
    ZefraWidgets::resetForTesting();
    WidgetTimelines::setCurrent(nullptr);
}
