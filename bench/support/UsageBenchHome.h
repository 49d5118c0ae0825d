#pragma once

#include "bench/support/BenchHome.h"

// The home of a usage benchmark: a BenchHome whose widget timelines are
// recorded rather than written and whose widget snapshots start afresh; the
// shared journal, the snapshots and the timelines are reset when it goes.
class UsageBenchHome {
public:
    UsageBenchHome();
    ~UsageBenchHome();
    UsageBenchHome(const UsageBenchHome &) = delete;
    UsageBenchHome &operator=(const UsageBenchHome &) = delete;

private:
    BenchHome m_home;
};
