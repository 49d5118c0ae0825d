#pragma once

#include "Tavrel/platform/OwnerAuthenticator.h"

#include <QList>

#include <optional>

// Answers as a test scripts it: each call takes the next result of
// `results` at once, or, when `hold` is set, waits until release() or
// cancel().
class ScriptedOwnerAuthenticator : public OwnerAuthenticator {
public:
    QList<Result> results;
    bool hold = false;
    int calls = 0;
    int cancels = 0;
    QStringList reasons;

    QCoro::Task<Result> authenticate(QString reason) override;
    void cancel() override;
    // Ends a held exchange with `result`.
    void release(Result result);
    bool waiting() const { return m_waiting; }

private:
    bool m_waiting = false;
    std::optional<Result> m_released;
};
