#pragma once

#include "Tavrel/companion/CompanionBehaviorDeciding.h"

// Suggestions from the local model server: one structured answer of a fresh
// session each time, at temperature 0.5 and at most 180 tokens.
class LocalModelCompanionBehavior : public CompanionBehaviorDeciding {
public:
    static constexpr double temperature = 0.5;
    static constexpr qint64 responseLimit = 180;
    static constexpr qsizetype notesLimit = 700; // graphemes

    bool available() const override;
    // Throws CompanionError(localModelUnavailable) when the model is not there,
    // the model's errors unchanged, DecodingError for a reply outside the
    // schema. Each completed answer is recorded as local-model usage.
    QCoro::Task<CompanionSuggestion> decide(CompanionBehaviorContext context, Cancellation::Token token) override;

    static QString instructions();
    static QString prompt(const CompanionBehaviorContext &context);
};
