#pragma once

#include "Tavrel/platform/BridgeError.h"

// The companion's own failures: no on-device model, or a chosen service
// that is not connected. Compared by kind; the sentence follows the
// interface language in force when the error is raised.
class CompanionError : public BridgeError {
public:
    enum class Kind { localModelUnavailable, disconnected };

    explicit CompanionError(Kind kind);
    Kind kind() const { return m_kind; }
    static QString description(Kind kind);

    bool operator==(const CompanionError &other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};
