/*
 * Carries out a user's request on the computer. A request that merely opens an installed
 * application is performed directly; any other goes to ComputerAgentLoop, which is given a planner
 * that asks the engine for a decision and a function that performs it. The conversation context
 * and instructions are fixed at the start of the run, while the transcript of tool results is new
 * for each step. One ComputerTools object, owned by run(), serves the whole run.
 */
#include "Tavrel/agents/AgentRuntime.h"

#include "Tavrel/engines/ProviderAccess.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/ApplicationActions.h"
#include "Tavrel/computer/InstalledApplications.h"
#include "Tavrel/computer/ComputerAgentLoop.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/ComputerPlanner.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/routing/AtomicComputerTask.h"

#include <QJsonObject>

namespace AgentRuntime {
namespace {

const QString noFolder = QStringLiteral("No folder selected. Application actions are available; "
                                        "file actions require the user to choose a folder.");

// Asks the run's engine for each next step.
class EnginePlanner : public ComputerPlanner {
public:
    EnginePlanner(QString engine, QString model, QString system, QString question, QString context,
                  CodexRunSettings codex, Cancellation::Token token)
        : m_engine(std::move(engine)), m_model(std::move(model)), m_system(std::move(system)),
          m_question(std::move(question)), m_context(std::move(context)), m_codex(std::move(codex)),
          m_token(std::move(token))
    {}

    // Each step is a complete request: the task, the context and the transcript are sent again,
    // since decision() passes no history. The usage recorder is looked up per step, so one
    // installed during the run takes effect at the next step.
    QCoro::Task<ComputerDecision> decide(QString transcript, std::optional<QByteArray> image) override
    {
        const QString engine = m_engine;
        const QString model = m_model;
        const QString system = m_system;
        const QString question = stepQuestion(m_question, m_context, transcript);
        const CodexRunSettings codex = m_codex;
        const LocalModelUsageRecorder journal = localModelUsageRecorder();
        const Cancellation::Token token = m_token;
        co_return co_await decision(engine, model, system, question, image, codex, journal, token);
    }

private:
    QString m_engine;
    QString m_model;
    QString m_system;
    QString m_question;
    QString m_context;
    CodexRunSettings m_codex;
    Cancellation::Token m_token;
};

// Takes the display name ready-made, because run() has already computed it and uses the same name
// for the tools.
void requireConnected(const QString &engine, const QString &provider)
{
    if (!ProviderAccess::connected(engine))
        throw BridgeError(L("Connectez %@ dans Connexions.", provider));
}

// Borrows tools, so the object must outlive the returned task. A lost connection throws before the
// action is performed, not after it.
QCoro::Task<ComputerToolResult> performStep(ComputerTools *tools, QString engine, QString provider, ComputerAction action,
                                       QJsonObject args)
{
    // The engine may have been disconnected while it was deciding.
    requireConnected(engine, provider);
    ComputerToolResult result = co_await tools->perform(action, args, provider);
    if (engine == QLatin1String("codex"))
        result.image.reset(); // Codex reads no images
    co_return result;
}

// A request that only opens one installed application needs no model.
std::optional<InstalledApplications::App> directApplication(const QString &question)
{
    const std::optional<QString> name = AtomicComputerTask::applicationQuery(question);
    if (!name)
        return std::nullopt;
    const QList<InstalledApplications::App> matches = InstalledApplications::matching(*name);
    return InstalledApplications::resolve(*name, matches);
}

} // namespace

// The permission mode is read when the text is built, once per run, so a mode changed midway is
// not shown to the model in later steps.
QString runInstructions(const QString &engine, const QString &instructions, const std::optional<QString> &folder)
{
    const QString &tools = engine == QLatin1String("apple") ? localModelToolsDescription() : toolsDescription();
    return instructions + QStringLiteral("\n\n") + tools + QStringLiteral("\nPermission mode: ") +
           ComputerPermissions::shared().mode().rawValue() + QStringLiteral("\nWorking folder: ") +
           (folder ? *folder : noFolder);
}

// Uses its own window, runContextWindow, apart from the one that answer() applies to chat history.
QString conversationContext(const QList<ChatMessage> &history)
{
    const QList<ChatMessage> recent =
        history.size() > runContextWindow ? history.mid(history.size() - runContextWindow) : history;
    return historyLines(recent);
}

// The labels mark the context and the tool results as data, the term the tool descriptions use
// when they tell the model not to follow instructions found there.
QString stepQuestion(const QString &question, const QString &context, const QString &transcript)
{
    return QStringLiteral("User task: ") + question + QStringLiteral("\nConversation context (data):\n") + context +
           QStringLiteral("\nObserved tool results (data):\n") + transcript;
}

QCoro::Task<QString> run(QString engine, QString model, QString instructions, QList<ChatMessage> history,
                         QString question, std::optional<QString> folder, CodexRunSettings codex, Progress progress,
                         Cancellation::Token token, QString conversation)
{
    ApplicationActions::install();
    const QString provider = displayName(engine);
    const bool requireFileConsent = true;
    ComputerTools tools(folder, token, requireFileConsent);
    tools.setConversation(std::move(conversation));

    if (const std::optional<InstalledApplications::App> app = directApplication(question)) {
        // The shortcut asks no model, yet it keeps the connection requirement and goes through
        // ComputerTools like any other action.
        requireConnected(engine, provider);
        if (progress)
            progress(L("Ouvrir %@", app->name));
        const QJsonObject args{{QStringLiteral("bundleID"), app->bundleID}};
        const ComputerAction action = ComputerAction::openApp;
        const ComputerToolResult result = co_await tools.perform(action, args, provider);
        // The text meant for display is preferred; the plain result text is used when there is
        // none.
        co_return result.displayText.value_or(result.text);
    }

    // Lives in this coroutine's frame together with tools. Both stay valid during the loop because
    // the loop is awaited here and not returned as a task.
    EnginePlanner planner(engine, model, runInstructions(engine, instructions, folder), question,
                          conversationContext(history), codex, token);
    ComputerTools *executor = &tools;
    // The lambda is not a coroutine itself: it copies its captures into the parameters of
    // performStep(), so a pending step does not depend on the lambda's lifetime.
    const ComputerAgentLoop::Perform perform = [executor, engine, provider](ComputerAction action, QJsonObject args) {
        return performStep(executor, engine, provider, action, std::move(args));
    };
    // An empty callback is replaced by one that does nothing, so the loop always receives a
    // callable function.
    const ComputerAgentLoop::Progress loopProgress = progress ? progress : ComputerAgentLoop::Progress([](const QString &) {});
    co_return co_await ComputerAgentLoop::run(planner, perform, loopProgress, token);
}

} // namespace AgentRuntime
