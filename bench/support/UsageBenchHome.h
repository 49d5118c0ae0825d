#pragma once

#include "bench/support/BenchHome.h"

// The home of a usage benchmark: a BenchHome whose widget timelines are
// recorded rather than written and whose widget snapshots start afresh; the
// shared journal, the snapshots and the timelines are reset when it goes.
class UsageBenchHome {
public:
    explicit UsageBenchHome(const QJsonObject &preferences = {});
    ~UsageBenchHome();
    UsageBenchHome(const UsageBenchHome &) = delete;
    UsageBenchHome &operator=(const UsageBenchHome &) = delete;

    BenchHome &home() { return m_home; }

private:
    BenchHome m_home;
};
