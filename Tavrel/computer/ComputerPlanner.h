#pragma once

#include "Tavrel/computer/ComputerDecision.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>

// Whoever chooses the next step of an action run (an engine behind the
// agent runtime, or a scripted sequence in tests).
class ComputerPlanner {
public:
    virtual ~ComputerPlanner() = default;
    // The next decision, given the transcript so far and the image of the
    // previous step's result (offered to this one decision only). Throws to
    // end the run.
    virtual QCoro::Task<ComputerDecision> decide(QString transcript, std::optional<QByteArray> image) = 0;
};
