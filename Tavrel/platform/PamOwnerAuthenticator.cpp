#include "Tavrel/platform/PamOwnerAuthenticator.h"

#include <QCoroFuture>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

// What the worker and the main thread share for one exchange.
struct PamOwnerAuthenticator::Exchange {
    std::mutex mutex;
    std::condition_variable answered;
    bool cancelled = false;
    bool waiting = false;
    std::optional<QByteArray> answer;
    QString reason;
    QStringList messages;
    QPointer<PamOwnerAuthenticator> owner;
    std::shared_ptr<PasswordPrompt> prompt;
    std::weak_ptr<Exchange> self; // keeps a late answer from outliving it
};

namespace {

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

QThreadPool &pamPool()
{
    // Its own threads: an exchange may wait minutes for the owner.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(2);
        return created;
    }();
    return *pool;
}

// Asks the owner on the main thread and waits here for the answer; nothing
// when the exchange was cancelled.
std::optional<QByteArray> askOwner(PamOwnerAuthenticator::Exchange &exchange, const QString &prompt, bool echo)
{
    std::unique_lock lock(exchange.mutex);
    if (exchange.cancelled)
        return std::nullopt;
    exchange.answer.reset();
    exchange.waiting = true;
    PasswordPrompt::Request request{exchange.reason, prompt, echo, exchange.messages};
    QObject *context = exchange.owner.data();
    if (!context)
        return std::nullopt;
    const std::shared_ptr<PamOwnerAuthenticator::Exchange> shared = exchange.self.lock();
    if (!shared)
        return std::nullopt;
    QMetaObject::invokeMethod(
        context,
        [shared, request] {
            shared->prompt->ask(request, [shared](std::optional<QByteArray> text) {
                std::lock_guard inner(shared->mutex);
                if (!shared->waiting)
                    return;
                if (text)
                    shared->answer = std::move(*text);
                else
                    shared->cancelled = true;
                shared->waiting = false;
                shared->answered.notify_all();
            });
        },
        Qt::QueuedConnection);
    exchange.answered.wait(lock, [&] { return !exchange.waiting; });
    if (exchange.cancelled || !exchange.answer)
        return std::nullopt;
    std::optional<QByteArray> answer = std::move(exchange.answer);
    exchange.answer.reset();
    return answer;
}

int conversation(int count, const struct pam_message **messages, struct pam_response **responses, void *data)
{
    auto *exchange = static_cast<PamOwnerAuthenticator::Exchange *>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto *replies = static_cast<pam_response *>(calloc(size_t(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message *message = messages[i];
        const QString text = QString::fromLocal8Bit(message->msg ? message->msg : "");
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON: {
            std::optional<QByteArray> answer = askOwner(*exchange, text, message->msg_style == PAM_PROMPT_ECHO_ON);
            if (!answer) {
                for (int j = 0; j < i; ++j) {
                    if (replies[j].resp) {
                        explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                        free(replies[j].resp);
                    }
                }
                free(replies);
                return PAM_CONV_ERR;
            }
            replies[i].resp = strndup(answer->constData(), size_t(answer->size()));
            wipe(*answer);
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: {
            std::lock_guard lock(exchange->mutex);
            exchange->messages.append(text);
            break;
        }
        default:
            break;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

OwnerAuthenticator::Result runPam(std::shared_ptr<PamOwnerAuthenticator::Exchange> exchange,
                                  PamOwnerAuthenticator::Setup setup)
{
    const QByteArray service = setup.service.toUtf8();
    const QByteArray user = setup.user.toUtf8();
    const QByteArray folder = QFile::encodeName(setup.configFolder);
    const pam_conv conv{conversation, exchange.get()};
    pam_handle_t *handle = nullptr;
    const int started = setup.configFolder.isEmpty()
                            ? pam_start(service.constData(), user.constData(), &conv, &handle)
                            : pam_start_confdir(service.constData(), user.constData(), &conv, folder.constData(),
                                                &handle);
    if (started != PAM_SUCCESS || !handle)
        return OwnerAuthenticator::Result::unavailable;
    const int status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, status);
    bool cancelled = false;
    {
        std::lock_guard lock(exchange->mutex);
        cancelled = exchange->cancelled;
    }
    if (cancelled)
        return OwnerAuthenticator::Result::cancelled;
    switch (status) {
    case PAM_SUCCESS:
        return OwnerAuthenticator::Result::authenticated;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_SYSTEM_ERR:
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_SERVICE_ERR:
        return OwnerAuthenticator::Result::unavailable;
    default:
        return OwnerAuthenticator::Result::refused;
    }
}

} // namespace

PamOwnerAuthenticator::PamOwnerAuthenticator(Setup setup, std::shared_ptr<PasswordPrompt> prompt, QObject *parent)
    : QObject(parent), m_setup(std::move(setup)), m_prompt(std::move(prompt))
{
    if (m_setup.user.isEmpty())
        m_setup.user = sessionUser();
}

PamOwnerAuthenticator::~PamOwnerAuthenticator()
{
    cancel();
}

QString PamOwnerAuthenticator::sessionUser()
{
    if (const passwd *entry = getpwuid(getuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return {};
}

QCoro::Task<OwnerAuthenticator::Result> PamOwnerAuthenticator::authenticate(QString reason)
{
    if (m_setup.user.isEmpty() || !m_prompt)
        co_return Result::unavailable;
    if (m_running)
        co_return Result::cancelled;
    auto exchange = std::make_shared<Exchange>();
    exchange->reason = reason;
    exchange->owner = this;
    exchange->prompt = m_prompt;
    exchange->self = exchange;
    m_running = exchange;
    QPointer<PamOwnerAuthenticator> self(this);
    QFuture<Result> future = QtConcurrent::run(&pamPool(), runPam, exchange, m_setup);
    const Result result = co_await future;
    if (self && m_running == exchange) {
        m_running.reset();
        m_prompt->dismiss();
    }
    co_return result;
}

void PamOwnerAuthenticator::cancel()
{
    const std::shared_ptr<Exchange> exchange = std::move(m_running);
    m_running.reset();
    if (!exchange)
        return;
    {
        std::lock_guard lock(exchange->mutex);
        exchange->cancelled = true;
        exchange->waiting = false;
        if (exchange->answer)
            wipe(*exchange->answer);
        exchange->answered.notify_all();
    }
    m_prompt->dismiss();
}
