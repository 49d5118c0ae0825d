#pragma once

#include "Tavrel/platform/BridgeError.h"

// A failure of the exchange itself, with the reason, for callers that report
// it in their own words (the local model, for one). Its message is the one
// every other caller shows.
class ProviderHttpError : public BridgeError {
public:
    enum class Reason {
        unreachable, // no reply head came back
        interrupted, // the connection failed after the head
        timedOut,    // nothing arrived for the whole time-out
        tooLarge,    // the body grew past the cap
    };

    ProviderHttpError(Reason reason, QString message) : BridgeError(std::move(message)), m_reason(reason) {}
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};
