// Stands in for the background worker under a real user manager: reaper of
// its orphaned descendants, it opens a conversation as a click on its
// notification does, then waits for its unit's stop and ends its runs'
// processes as the worker does when it ends.
//   conversation_opener <window program> <conversation UUID>
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QUuid>

#include <csignal>
#include <pthread.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    // Blocked before any thread starts, so that only sigwait takes it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    QCoreApplication application(argc, argv);
    if (!ProcessTree::adoptOrphans())
        return 3;
    ConversationLink::setExecutableForTesting(QString::fromLocal8Bit(argv[1]));
    ConversationLink::open(QUuid(QString::fromLatin1(argv[2])));
    BackgroundPool::shared().waitForDone();
    int signal = 0;
    sigwait(&stop, &signal);
    ProcessTree::endMarkedChildren(std::chrono::seconds(1));
    return 0;
}
