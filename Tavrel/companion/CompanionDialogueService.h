#pragma once

#include "Tavrel/companion/CompanionDialogueServing.h"

// Answers the dialogue from the on-device model, streamed and fitted into
// its context, or from a connected service through the agent runtime, in
// one piece. Holds no state.
class CompanionDialogueService : public CompanionDialogueServing {
public:
    static constexpr qint64 instructionReserve = 750;
    static constexpr qint64 smallestBudget = 301;
    static constexpr double temperature = 0.6;
    static constexpr qint64 responseLimit = 650;

    QList<AIEngine> providers() const override;
    bool available(const QString &engine) const override;
    QCoro::Task<void> generate(CompanionDialogueRequest request, PartialHandler onPartial,
                               Cancellation::Token token = {}) override;

    // The on-device prompt: one "role: text" line per message, then a line
    // break, "User: " and the question.
    static QString prompt(const QList<ChatMessage> &history, const QString &question);

private:
    QCoro::Task<void> onDevice(CompanionDialogueRequest request, PartialHandler onPartial, Cancellation::Token token);
    QCoro::Task<void> provider(CompanionDialogueRequest request, PartialHandler onPartial, Cancellation::Token token);
};
