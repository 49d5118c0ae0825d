#pragma once

#include "Tavrel/codex/CodexModelOption.h"
#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"
#include "Tavrel/routing/RequestDifficulty.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The decisions of the automatic mode: how demanding a request is, which
// engines to try in which order, why, and which model and effort to use.
// Pure functions of their arguments; no store, no state.
namespace AutomaticModelRouter {

// Thresholds of the difficulty judgement, in user-perceived characters.
inline constexpr qsizetype longQuestion = 3500;      // complex above
inline constexpr qsizetype codeQuestion = 700;       // complex above, with a code fence
inline constexpr qsizetype followUpWords = 12;       // a follow-up at or below
inline constexpr qsizetype historyWindow = 8;        // messages weighed
inline constexpr qsizetype heavyHistory = 16000;     // complex above
inline constexpr qsizetype simpleWords = 24;         // never simple above
inline constexpr qsizetype simpleCharacters = 280;   // simple only below
inline constexpr qsizetype localContextLimit = 6500; // the local model takes requests below

// `history` holds the earlier messages, oldest first, without the question.
RequestDifficulty difficulty(const QString &question, const QList<ChatMessage> &history = {});

// The engines to try, in order; each one is in `available`. An empty list is
// a normal answer (localOnly without the local model).
QList<AIEngine> candidates(const QList<AIEngine> &available, RequestDifficulty difficulty, const QString &question,
                           bool atomicApp, qsizetype contextCharacters, AutomaticRoutingPolicy policy);

// The reason stored on the answer; `alternative` when the engine used was not
// the first candidate.
QString explanation(AIEngine engine, RequestDifficulty difficulty, bool atomicApp, AutomaticRoutingPolicy policy,
                    bool alternative = false);

// The strength tier of a model identifier: 0 light, 1 middle, 2 strong.
int tier(const QString &model);

// The model whose tier is closest to the difficulty; among equals the
// lighter tier (standard) or the stronger (complex), then the higher
// version, then `fallback`. Nothing for an empty list.
std::optional<QString> choose(const QStringList &models, RequestDifficulty difficulty,
                              const std::optional<QString> &fallback = std::nullopt);

// Model and reasoning effort of a Codex run for the difficulty, the current
// service tier kept when the model offers it. Nothing without a visible model.
std::optional<CodexRunSettings> codex(const QList<CodexModelOption> &models, const CodexRunSettings &current,
                                      RequestDifficulty difficulty);

// Whether a model listed by a hosted provider is a chat model Auto may use.
bool supported(const QString &model, AIEngine provider);

} // namespace AutomaticModelRouter
