#pragma once

#include "Tavrel/platform/BridgeError.h"

// The failures of the on-device answer path that are ours rather than the
// model's. Compared by kind only; the sentence follows the interface
// language in force when the error is raised.
class AssistantError : public BridgeError {
public:
    enum class Kind {
        inputTooLong, // the prompt leaves no room in the model's context
        notReady,     // the local model cannot answer now
    };

    explicit AssistantError(Kind kind);
    Kind kind() const { return m_kind; }
    static QString description(Kind kind);

    bool operator==(const AssistantError &other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};
