#pragma once

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/computer/ComputerDecision.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/OnDeviceModel.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// What agents do with the engines: one whole answer from any engine, one
// decision of an action run, the action run itself and the orchestrator
// that splits a request among worker agents. Main thread only; needs no
// display (the scheduler worker calls it). Every operation ends with
// CancellationError when its token is cancelled.
namespace AgentRuntime {

// On-device limits, in tokens.
inline constexpr qint64 answerResponseLimit = 750;
inline constexpr qint64 decisionResponseLimit = 1000;
inline constexpr qint64 defaultReserve = 850;
inline constexpr qint64 smallestBudget = 301;
// Messages of history given to the on-device model and Codex.
inline constexpr int historyWindow = 6;
// Messages of history shown to the planner of an action run.
inline constexpr int runContextWindow = 4;
inline constexpr int maximumWorkers = 3;

// Receives the counts of every successful on-device generation and the time
// (seconds since 2001) its request started. The usage journal installs it
// at start-up; without one nothing is recorded.
using LocalModelUsageRecorder = std::function<void(const OnDeviceUsage &usage, double started)>;
void setLocalModelUsageRecorder(LocalModelUsageRecorder recorder);
const LocalModelUsageRecorder &localModelUsageRecorder();

// A fresh handle on the on-device model, with the permissive content
// transformations when the user chose them.
std::shared_ptr<OnDeviceModel> onDeviceModel();
// The "temperature" preference, 0.6 when it holds no number.
double temperature();
// "role: text" per message, joined by line feeds.
QString historyLines(const QList<ChatMessage> &messages);
// The engine's display name, or the identifier itself when it names none.
QString displayName(const QString &engine);

// One whole answer. `image` reaches the hosted engines only, `schema` Codex
// only. Throws BridgeError "Connectez %@ dans Connexions." for an engine
// that cannot be used now, and the engine's own errors unchanged.
QCoro::Task<QString> answer(QString engine, QString model, QString instructions, QList<ChatMessage> history,
                            QString question, std::optional<QByteArray> image = std::nullopt,
                            CodexRunSettings codex = {}, std::optional<QString> schema = std::nullopt,
                            Cancellation::Token token = {});

// The request of a Codex answer: the settings' members, "model" replaced
// when `model` is not empty, "op" "ask", the prompt, and "schema" when given.
QMap<QString, QString> codexRequest(const QString &model, const QString &prompt, const CodexRunSettings &codex,
                                    const std::optional<QString> &schema);

// `text`, or its beginning and end around "\n[context shortened]\n", so
// that it fits `model`'s context beside `instructions` with `reserve` and
// `extraTokens` tokens kept free. Throws OnDeviceModelError
// (contextSizeExceeded) when no form of it fits.
QCoro::Task<QString> localInput(std::shared_ptr<OnDeviceModel> model, QString text, QString instructions,
                                qint64 extraTokens = 0, qint64 reserve = defaultReserve,
                                Cancellation::Token token = {});

// The planner prompts of an action run: for Codex and the hosted engines,
// and for the on-device model (typed fields, no images).
const QString &toolsDescription();
const QString &localModelToolsDescription();
// The JSON schema of a decision, given to Codex.
QString decisionSchema();
// The UTF-8 bytes from the first "{" to the last "}" of a model's text.
// Throws BridgeError "L’agent n’a pas renvoyé une action valide.".
QByteArray json(const QString &text);

// The next step of an action run. On-device: a typed decision, its usage
// handed to `journal` (default: the installed recorder); otherwise an
// answer that must hold one decision object (Codex also gets the schema).
QCoro::Task<ComputerDecision> decision(QString engine, QString model, QString instructions, QString question,
                                  std::optional<QByteArray> image = std::nullopt, CodexRunSettings codex = {},
                                  LocalModelUsageRecorder journal = {}, Cancellation::Token token = {});

// The system text of an action run and the user text of one of its steps.
QString runInstructions(const QString &engine, const QString &instructions, const std::optional<QString> &folder);
QString conversationContext(const QList<ChatMessage> &history);
QString stepQuestion(const QString &question, const QString &context, const QString &transcript);

using Progress = std::function<void(const QString &)>;

// Answers a question by acting on the computer: a request that only opens
// one installed application is carried out at once, without a model;
// anything else goes through the step loop with decisions from the engine.
// Returns the text for the conversation. Refusals and the privacy lock end
// it with CancellationError. `conversation` (its title) is named in the
// approval dialogs.
QCoro::Task<QString> run(QString engine, QString model, QString instructions, QList<ChatMessage> history,
                         QString question, std::optional<QString> folder, CodexRunSettings codex = {},
                         Progress progress = {}, Cancellation::Token token = {}, QString conversation = {});

using ModelChooser = std::function<QString(const QString &engine)>;
using WorkerResult = std::function<void(const AgentConfig &worker, const QString &task, const QString &report)>;

// Runs an orchestrator: a plan from its engine, up to three of its workers
// at once, their results (in the order they finished) and a synthesis,
// whose text is returned. A failed worker cancels the others and ends the
// run with its error: no result is reported and nothing is synthesised.
QCoro::Task<QString> orchestrate(AgentConfig orchestrator, QList<AgentConfig> agents, QString instructions,
                                 QString question, CodexRunSettings codex, ModelChooser model, Progress progress,
                                 WorkerResult onResult, Cancellation::Token token = {});

// The workers an orchestrator may use: the first three of `agents`, in that
// order, that it lists and that are not orchestrators (nor itself).
QList<AgentConfig> eligibleWorkers(const AgentConfig &orchestrator, const QList<AgentConfig> &agents);
// The planning instructions listing the workers.
QString planningInstructions(const QList<AgentConfig> &workers);

} // namespace AgentRuntime
