/*
 * Ends an answer: turns an error into a sentence for the user, removes an answer that never got
 * text, and settles the conversation's final state. fail() sorts the error into stopped or failed
 * and leaves the result in m_cancelled, m_failed and the conversation's failure field. complete()
 * reads those back to choose the message, the notification and the scheduled run's state, so it
 * has to come after fail().
 */
#include "Tavrel/answer/AnswerTask.h"

#include "Tavrel/answer/ScheduledRunReport.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/library/FailureText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/OnDeviceModel.h"

namespace {

// The sentence shown for a failure: the local model's verdicts in our
// words, every other error by its own description.
QString sentenceOf(std::exception_ptr error)
{
    // Handlers are tried in order, so std::exception stays behind the named types: one deriving
    // from it would otherwise be described by what() instead of its own text.
    try {
        std::rethrow_exception(error);
    } catch (const OnDeviceModelError &failure) {
        switch (failure.kind()) {
        case OnDeviceModelError::Kind::guardrailViolation:
        case OnDeviceModelError::Kind::refusal:
            return L("Le modèle local a refusé cette demande.");
        // Too long, or a server started too small: its own sentence says which.
        case OnDeviceModelError::Kind::contextSizeExceeded:
        case OnDeviceModelError::Kind::unavailable:
        case OnDeviceModelError::Kind::failed:
            break;
        }
        return failure.message();
    } catch (const BridgeError &failure) {
        return failure.message();
    } catch (const FileError &failure) {
        return failure.description();
    } catch (const DecodingError &failure) {
        return failure.description();
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
    }
    return L("Une erreur inattendue s’est produite.");
}

} // namespace

void AnswerTask::fail(std::exception_ptr error)
{
    if (!m_store)
        return;
    AssistantStore &owner = *m_store;
    const QUuid id = m_request.conversationID;
    // A stopped task may see its network or child end with an error of its
    // own; the user asked for a stop, and a stop it is.
    if (FailureText::isCancellation(error) || m_token.isCancelled()) {
        m_cancelled = true;
        if (owner.selectedID() == id)
            owner.setInfoMessage(L("Réponse interrompue."));
        removeEmptyAnswer();
        return;
    }
    m_failed = true;
    const QString sentence = sentenceOf(error);
    // The sentence is kept in the conversation rather than shown here; complete() passes it on if
    // that conversation is selected.
    owner.updateConversation(id, [&sentence](Conversation &conversation) { conversation.failure = sentence; });
    removeEmptyAnswer();
}

// Drops the answer's placeholder if it is still empty; partial text is kept. m_store is used
// without a check, so the caller must have made one, as fail() does.
void AnswerTask::removeEmptyAnswer()
{
    const QUuid answerID = m_request.answerID;
    m_store->updateConversation(m_request.conversationID, [answerID](Conversation &conversation) {
        conversation.messages.removeIf(
            [answerID](const ChatMessage &message) { return message.id == answerID && message.text.isEmpty(); });
    });
}

void AnswerTask::complete()
{
    if (!m_store)
        return;
    AssistantStore &owner = *m_store;
    const QUuid id = m_request.conversationID;
    owner.endAnswer(id);

    const double duration = RecordDate::now() - m_start;
    // Returns false when the conversation no longer exists; the display and notification steps are
    // then skipped.
    const bool found = owner.updateConversation(id, [duration](Conversation &conversation) {
        conversation.duration = duration;
        conversation.updated = RecordDate::now();
    });
    if (found) {
        const std::optional<QUuid> selectedID = owner.selectedID();
        Conversation finished{BlankRecord()};
        // Searched after the update, so the copy carries the new duration and any failure set by
        // fail().
        for (const Conversation &conversation : owner.conversations()) {
            if (conversation.id == id) {
                finished = conversation;
                break;
            }
        }
        if (selectedID == id) {
            owner.setElapsed(duration);
            owner.setErrorMessage(finished.failure);
        }
        // A stopped answer sends no notification, but a failed one does.
        if (!m_cancelled)
            CompletionNotifier::shared().complete(finished, selectedID, owner.notifications());
    }
    // The run's own outcome, kept even when its conversation was deleted meanwhile.
    if (m_request.scheduledTaskID) {
        // Cancellation is tested first, and a run with neither flag counts as finished.
        const QString state = m_cancelled ? QStringLiteral("interrupted")
                              : m_failed  ? QStringLiteral("failed")
                                          : QStringLiteral("finished");
        ScheduledRunReport::report(*m_request.scheduledTaskID, id, state);
    }
    // Saved last, once the duration and any failure are in the conversation.
    owner.save();
    if (m_engine == QLatin1String("codex"))
        owner.refreshQuota();
}
