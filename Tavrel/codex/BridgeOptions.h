#pragma once

#include <QString>

#include <chrono>
#include <optional>

// The limits of one bridge job. The defaults are the product's; tests give
// short ones so that nothing waits long.
struct BridgeOptions {
    std::chrono::milliseconds commandTimeout{300'000}; // a whole Codex command
    std::chrono::milliseconds requestTimeout{60'000};  // one app-server request
    std::chrono::milliseconds grace{2000};             // SIGTERM to SIGKILL
    qint64 outputCap = 150'000'000;                    // output reaching it fails
    qint64 exportCap = 150'000'000;                    // an export reaching it is refused
    int maximumModelPages = 50;
    // The user's Codex folder read by the history operations; absent means
    // LocalCodexHistory::root().
    std::optional<QString> historyRoot;
};
