/*
 * Builds the messages that conversations still hold unbuilt, spread over the shared pool; the
 * background form runs the same build as one job on the snapshots pool.
 */
#include "Tavrel/library/PendingMessages.h"

#include "Tavrel/platform/BackgroundPool.h"

#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace PendingMessages {

void build(QList<Conversation> &conversations, const Cancellation::Token &token)
{
    if (std::none_of(conversations.cbegin(), conversations.cend(),
                     [](const Conversation &conversation) { return conversation.messages.isPending(); }))
        return;
    const BackgroundPool::Waiting waiting;
    QtConcurrent::blockingMap(&BackgroundPool::shared(), conversations, [&token](const Conversation &conversation) {
        // Looked at once per conversation: a build already begun runs to its end.
        if (!token.isCancelled())
            conversation.messages.build();
    });
}

void buildInBackground(QList<Conversation> conversations, Cancellation::Token token)
{
    (void)QtConcurrent::run(&BackgroundPool::snapshots(),
                            [conversations = std::move(conversations), token = std::move(token)]() mutable {
                                // If the caller still shares the list, its copy is made here, on
                                // the pool's thread.
                                conversations.detach();
                                build(conversations, token);
                            });
}

} // namespace PendingMessages
