/*
 * Builds the JSON bodies of a streamed chat answer for tests, as compact single-line text without
 * the "data:" prefix or blank line of an event, which the caller has to add.
 */
#include "tests/support/ChatStream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ChatStream {

// For the text "a" this gives {"choices":[{"delta":{"content":"a"}}]}. QJsonDocument does the
// escaping, so quotes and line breaks in text stay inside the one line.
QByteArray piece(const QString &text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("choices"),
                                      QJsonArray{QJsonObject{
                                          {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}}}}}})
        .toJson(QJsonDocument::Compact);
}

// The delta is present but empty, so a reader that looks for content finds no more text.
QByteArray ending(qint64 promptTokens, qint64 completionTokens)
{
    return QJsonDocument(
               QJsonObject{
                   {QStringLiteral("choices"),
                    QJsonArray{QJsonObject{{QStringLiteral("delta"), QJsonObject()},
                                           {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}},
                   {QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), promptTokens},
                                                         {QStringLiteral("completion_tokens"), completionTokens}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace ChatStream
