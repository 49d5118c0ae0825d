#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QList>
#include <QString>

// One question of the companion's dialogue.
struct CompanionDialogueRequest {
    QString engine;             // an engine identifier
    QString model;              // for a provider engine; the on-device path ignores it
    QString instructions;       // the companion's complete system instructions
    QList<ChatMessage> history; // earlier messages, oldest first
    QString question;
};
