#pragma once

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"
#include "Tavrel/routing/RequestDifficulty.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <optional>

// Everything an answer task is given when the question is sent. Captured
// once, so later changes of the store (another selection, other settings)
// do not change the answer under way.
struct AnswerRequest {
    QUuid conversationID;
    QUuid answerID;
    QString engine; // the first candidate
    QString model;  // the store's model for that engine
    bool automaticModel = false;
    bool automatic = false; // the conversation was in Auto mode
    std::optional<QUuid> scheduledTaskID;
    CodexRunSettings codexSettings;
    QList<AIEngine> candidates;
    RequestDifficulty difficulty = RequestDifficulty::standard;
    QMap<QString, QString> modelPerEngine;
    bool atomicApp = false;
    AutomaticRoutingPolicy policy = AutomaticRoutingPolicy::balanced;
    QString question;
    std::optional<AgentConfig> agent;
    QString instructions;
    bool computerActions = false;
    QList<ChatMessage> history; // before the question and the empty answer
    QString memory;
    std::optional<QString> workFolder;
    bool permissive = false;
    double temperature = 0.6;
};
