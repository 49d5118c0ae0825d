/*
 * Alternates between the planner's decisions and the actions they name, with a text transcript as
 * the planner's memory from one step to the next. Results, failed actions and unusable arguments
 * are all appended there, so the planner can correct itself. A reply, a cancellation, a planner
 * error or the step limit ends the run.
 */
#include "Tavrel/computer/ComputerAgentLoop.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/TextUnits.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

void append(QString &transcript, const QString &entry)
{
    // The size counts UTF-16 units and the limit counts graphemes. A grapheme takes at least one
    // unit, so the cheap test can't miss an overlong text; it may only trigger a cut that removes
    // nothing.
    transcript += entry;
    // Keeps the prompt bounded however many steps run; the oldest entries
    // lose their beginnings first.
    if (transcript.size() > ComputerAgentLoop::transcriptLimit)
        transcript = TextUnits::graphemeSuffix(transcript, ComputerAgentLoop::transcriptLimit);
}

// "{}" is accepted, while an empty string and "[]" are not: the first fails to parse and the
// second is no object.
std::optional<QJsonObject> parseArguments(const QString &arguments)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(arguments.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

namespace ComputerAgentLoop {

QString describe(std::exception_ptr error)
{
    // Rethrown so the handlers can pick by type, the general ones last. The pointer must not be
    // null.
    try {
        std::rethrow_exception(error);
    } catch (const BridgeError &bridge) {
        return bridge.message();
    } catch (const FileError &file) {
        return file.description();
    } catch (const DecodingError &decoding) {
        return decoding.description();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return L("Erreur inconnue.");
    }
}

QCoro::Task<QString> run(ComputerPlanner &planner, Perform perform, Progress progress, Cancellation::Token cancellation)
{
    QString transcript;
    std::optional<QByteArray> lastImage;
    for (int step = 1; step <= maxSteps; ++step) {
        cancellation.throwIfCancelled();
        const ComputerDecision decision = co_await planner.decide(transcript, lastImage);
        // An image accompanies only the decision right after the action that produced it.
        lastImage.reset();
        cancellation.throwIfCancelled();
        if (decision.action == ComputerAction::reply)
            co_return decision.reply;

        const std::optional<QJsonObject> arguments = parseArguments(decision.arguments);
        if (!arguments) {
            append(transcript,
                   QStringLiteral("\nAction was NOT executed: arguments must be a valid JSON object encoded as a "
                                  "string. Correct the parameters."));
            // The rejected decision still uses up one of the 16 steps, so repeated bad arguments
            // can't loop forever.
            continue;
        }

        if (progress)
            progress(L("Étape %d · %@", step, decision.reply));

        std::optional<ComputerToolResult> result;
        std::exception_ptr failure;
        try {
            result = co_await perform(decision.action, *arguments);
        } catch (const CancellationError &) {
            // Caught ahead of the general handler, which would turn a refusal into an observation
            // and let the run go on.
            throw CancellationError();
        } catch (...) {
            failure = std::current_exception();
        }

        if (result) {
            cancellation.throwIfCancelled();
            lastImage = result->image;
            // Arguments are echoed only up to 2000 characters, so a long file text doesn't push
            // earlier steps out of the transcript.
            append(transcript, QStringLiteral("\nAction: ") + decision.action.rawValue() +
                                   QStringLiteral("\nArguments: ") +
                                   TextUnits::graphemePrefix(decision.arguments, argumentsEcho) +
                                   QStringLiteral("\nResult: ") + result->text);
        } else {
            append(transcript, QStringLiteral("\nAction failed: ") + describe(failure));
        }
    }
    // Reached when all 16 steps passed without a reply; actions already carried out stay done.
    throw BridgeError(L("La limite d’étapes est atteinte. Veuillez vérifier le résultat avant de continuer."));
}

} // namespace ComputerAgentLoop
