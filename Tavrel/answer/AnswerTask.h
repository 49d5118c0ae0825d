#pragma once

#include "Tavrel/answer/AnswerRequest.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/OnDeviceModel.h"

#include <QCoroTask>
#include <QMap>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class AssistantStore;

// The one answer task of a conversation: it settles the engine and model
// (Auto), hands the question to exactly one engine path, writes the answer
// into the conversation and ends every run, success, failure or stop, with
// the same clean-up. Runs on the main thread between its waits.
class AnswerTask {
public:
    // What send() could not settle at once (the keyword memory read on a
    // worker, then the engine choice that weighs it), done first; it fills
    // the request and ends the task like any failure when it throws.
    using Settling = std::function<QCoro::Task<void>(AnswerRequest &request, Cancellation::Token token)>;

    // Never throws: every outcome is shown through the store.
    static QCoro::Task<void> run(QPointer<AssistantStore> store, AnswerRequest request, Cancellation::Token token,
                                 Settling settling = {});

private:
    AnswerTask(QPointer<AssistantStore> store, AnswerRequest request, Cancellation::Token token, Settling settling);

    // The store, or CancellationError when it is gone: nothing is left to answer into.
    AssistantStore &store() const;
    QCoro::Task<void> body();

    // Engine preparation (AnswerTask+Prepare.cpp).
    QCoro::Task<void> prepare();
    QCoro::Task<bool> prepareCandidate(AIEngine candidate);
    void recordChoice();

    // Dispatch to the engine paths (AnswerTask+Dispatch.cpp).
    QCoro::Task<void> dispatch();
    void refuseOutsideEngines() const;
    QCoro::Task<QString> orchestrate();
    QCoro::Task<QString> actOnComputer();
    QCoro::Task<QString> agentAnswer();
    QCoro::Task<QString> codexAnswer();
    QCoro::Task<QString> hostedAnswer(AIEngine engine);
    // Writes the whole answer; an answer without text is a failure.
    void finish(const QString &text);

    // The local model (AnswerTask+OnDevice.cpp).
    QCoro::Task<void> answerOnDevice();
    // The instructions and the newest exchanges that fit `budget` tokens.
    QCoro::Task<OnDeviceTranscript> fittedTranscript(std::shared_ptr<OnDeviceModel> model, qint64 budget);

    // Failure mapping and clean-up (AnswerTask+Complete.cpp).
    void fail(std::exception_ptr error);
    void removeEmptyAnswer();
    void complete();

    QPointer<AssistantStore> m_store;
    AnswerRequest m_request;
    Cancellation::Token m_token;
    Settling m_settling;

    double m_start = 0;
    bool m_cancelled = false;
    bool m_failed = false;
    QString m_engine;
    QString m_model;
    CodexRunSettings m_settings;
    std::optional<QString> m_reason;
    QMap<QString, QString> m_modelsForAgents;
    QString m_question;
};
