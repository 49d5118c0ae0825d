#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QList>
#include <QString>

// The texts the answer paths hand to the engines. Outside text (memory
// extracts, earlier messages) sits between tags; a closing tag inside that
// text is neutralised so it cannot end the fence early and pass as
// instructions.
namespace AnswerPrompts {

inline constexpr int codexHistoryMessages = 16;

// `text` with every closing tag of `tag` ("</tag", any case, blanks allowed
// after the slash) turned into "<\/tag".
QString fenced(const QString &text, const QString &tag);

// "role: text" for the last 16 messages, joined by line feeds.
QString codexHistoryLines(const QList<ChatMessage> &history);
QString codexPrompt(const QString &instructions, const QString &memory, const QList<ChatMessage> &history,
                    const QString &question);
// The question for a hosted engine, after the archives when there are any.
QString hostedQuestion(const QString &memory, const QString &question);
// The question for an action run, followed by the archives when there are any.
QString computerQuestion(const QString &question, const QString &memory);
// The prompt of the local model: the question, after the archives when there are any.
QString onDevicePrompt(const QString &memory, const QString &question);

} // namespace AnswerPrompts
