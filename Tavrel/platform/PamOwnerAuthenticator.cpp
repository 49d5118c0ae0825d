/*
 * Runs an owner check through PAM on a detached worker thread, while the dialog and the final
 * result stay on the main thread. authenticate() creates a shared Exchange and starts the worker,
 * whose runPam() has PAM call conversation() with its messages. A question travels through
 * askOwner() and show() to the prompt, and the worker sleeps until the callback made by
 * answerFor() stores the reply and wakes it. The worker's result, a cancellation and the deadline
 * all end in settle(), where the first to arrive decides.
 */
#include "Tavrel/platform/PamOwnerAuthenticator.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/SystemLibraries.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <libintl.h>
#include <mutex>
#include <thread>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

namespace {

// The library's own request for the password, untranslated or in the
// system's language, is replaced by our label in the interface language; a
// module's question of its own ("STRESS Password: ", "Verification code: ")
// is shown as it words it.
bool standardPasswordPrompt(const char *message)
{
    // A message without text counts as the standard request, so the owner sees our label rather
    // than an empty question.
    if (!message)
        return true;
    const QByteArray asked = QByteArray(message).trimmed();
    static constexpr const char *standard = "Password: ";
    // Trimming both sides makes "Password:" and "Password: " equal. Without a translation
    // dgettext() returns the English text, and the last comparison then repeats the one before it.
    return asked.isEmpty() || asked == QByteArray(standard).trimmed() ||
           asked == QByteArray(dgettext("Linux-PAM", standard)).trimmed();
}

} // namespace

// What the worker and the main thread share for one exchange.
struct PamOwnerAuthenticator::Exchange {
    // Guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable answered;
    bool cancelled = false;
    // True from the moment a question is posted until an answer, a cancellation or the deadline
    // clears it. The worker's wait tests this flag, so a spurious wake-up goes back to sleep.
    bool waiting = false;
    std::optional<QByteArray> answer;
    QStringList messages;

    // Set before the worker starts, then only read.
    QString reason;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<PasswordPrompt> prompt;
    // PAM hands conversation() a bare pointer; this turns it back into shared ownership for the
    // closures queued to the main thread. It is weak because a strong one would keep the exchange
    // alive forever.
    std::weak_ptr<Exchange> self;

    // Main thread only.
    QPointer<PamOwnerAuthenticator> owner;
    QPromise<Result> promise;
    bool settled = false;
};

namespace {

// Kept outside the class instances because a worker can outlive the authenticator that started it.
std::atomic<int> workers{0};

// explicit_bzero() is used because the compiler may drop a plain memset() of memory about to be
// released. The array must be the only holder of its bytes: data() detaches a shared one, and the
// zeros would then go to a fresh copy.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// Runs `work` on the main thread; nothing once the application is gone.
void onMainThread(std::function<void()> work)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

} // namespace

void PamOwnerAuthenticator::settle(const std::shared_ptr<Exchange> &exchange, Result result)
{
    if (exchange->settled)
        return;
    // Set before dismiss(): a prompt that answers with nothing while it closes comes back here
    // through abandon() and must find the exchange already ended.
    exchange->settled = true;
    PamOwnerAuthenticator *owner = exchange->owner.data();
    // The dialog is closed only on behalf of the authenticator's current exchange. Once the
    // authenticator is destroyed the QPointer is null, and only the promise is completed.
    if (owner && owner->m_running == exchange) {
        owner->m_running.reset();
        exchange->prompt->dismiss();
    }
    exchange->promise.addResult(result);
    exchange->promise.finish();
}

void PamOwnerAuthenticator::abandon(const std::shared_ptr<Exchange> &exchange)
{
    {
        // The lock ends with this block, before settle() calls into the prompt. A prompt that
        // answers from inside dismiss() takes the same mutex, and would deadlock if it were still
        // held.
        std::lock_guard lock(exchange->mutex);
        exchange->cancelled = true;
        exchange->waiting = false;
        if (exchange->answer)
            wipe(*exchange->answer);
        // Clearing `waiting` and notifying releases a worker asleep in askOwner(), which then sees
        // `cancelled` and returns nothing, so PAM gets a conversation error.
        exchange->answered.notify_all();
    }
    settle(exchange, Result::cancelled);
}

PasswordPrompt::Answer PamOwnerAuthenticator::answerFor(const std::shared_ptr<Exchange> &exchange)
{
    // The exchange holds the prompt and the prompt may hold this callback, so a strong pointer
    // here could close a cycle.
    return [weak = std::weak_ptr<Exchange>(exchange)](std::optional<QByteArray> text) {
        const std::shared_ptr<Exchange> shared = weak.lock();
        if (!text) {
            if (shared)
                abandon(shared);
            return;
        }
        if (shared) {
            std::lock_guard lock(shared->mutex);
            // Text is accepted only while a question is open. A second answer, or one that arrives
            // after the deadline, falls through and is wiped.
            if (shared->waiting && !shared->cancelled) {
                shared->answer = std::move(*text);
                shared->waiting = false;
                shared->answered.notify_all();
                return;
            }
        }
        // An answer nobody waits for any more.
        wipe(*text);
    };
}

void PamOwnerAuthenticator::show(const std::shared_ptr<Exchange> &exchange, const PasswordPrompt::Request &request)
{
    // `settled` belongs to the main thread, so it is tested inside the queued work and not on the
    // worker. This keeps a request queued just before the exchange ended from opening the dialog
    // again.
    onMainThread([exchange, request] {
        if (!exchange->settled)
            exchange->prompt->ask(request, answerFor(exchange));
    });
}

// Asks the owner on the main thread and waits here for the answer, until
// the exchange's deadline; nothing when the exchange was cancelled.
std::optional<QByteArray> PamOwnerAuthenticator::askOwner(Exchange &exchange, const QString &prompt, bool echo)
{
    const std::shared_ptr<Exchange> shared = exchange.self.lock();
    if (!shared)
        return std::nullopt;
    std::unique_lock lock(exchange.mutex);
    if (exchange.cancelled)
        return std::nullopt;
    exchange.answer.reset();
    exchange.waiting = true;
    // show() only queues, so it can be called with the mutex held. Even an immediate answer has to
    // wait for the lock until wait_until() releases it, so its notification cannot be missed.
    show(shared, PasswordPrompt::Request{exchange.reason, prompt, echo, exchange.messages, true});
    // The deadline covers the whole exchange and is not renewed per question: with 3 minutes in
    // all, an owner who takes 2 for the password has 1 left for a verification code.
    if (!exchange.answered.wait_until(lock, exchange.deadline, [&] { return !exchange.waiting; })) {
        // The main thread's own deadline ends the exchange for the caller.
        exchange.cancelled = true;
        exchange.waiting = false;
    }
    if (exchange.cancelled || !exchange.answer) {
        if (exchange.answer)
            wipe(*exchange.answer);
        return std::nullopt;
    }
    std::optional<QByteArray> answer = std::move(exchange.answer);
    // Moving from an optional leaves it engaged, with a moved-from array inside; the reset makes
    // it empty again for the next question.
    exchange.answer.reset();
    return answer;
}

// A line of the system's shown at once: a module may then wait a long time
// without asking anything (a fingerprint reader), and the owner must see
// why and be able to cancel.
void PamOwnerAuthenticator::inform(Exchange &exchange, const QString &line)
{
    const std::shared_ptr<Exchange> shared = exchange.self.lock();
    if (!shared)
        return;
    std::lock_guard lock(exchange.mutex);
    // Lines accumulate for the whole exchange, so each later request, questions included, repeats
    // the earlier ones.
    exchange.messages.append(line);
    if (!exchange.cancelled)
        show(shared, PasswordPrompt::Request{exchange.reason, QString(), false, exchange.messages, false});
}

int PamOwnerAuthenticator::conversation(int count, const struct pam_message **messages, struct pam_response **responses,
                                        void *data)
{
    auto *exchange = static_cast<Exchange *>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    // Zeroed memory leaves `resp` null for information lines and tells the cleanup below which
    // replies were filled. PAM releases the array and its strings with free(), so they must come
    // from the malloc family.
    auto *replies = static_cast<pam_response *>(calloc(size_t(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message *message = messages[i];
        const QString text = QString::fromLocal8Bit(message->msg ? message->msg : "");
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON: {
            const bool echo = message->msg_style == PAM_PROMPT_ECHO_ON;
            const bool password = !echo && standardPasswordPrompt(message->msg);
            std::optional<QByteArray> answer = askOwner(*exchange, password ? QString() : text, echo);
            if (!answer) {
                // PAM takes over the replies only on success, so on failure they are wiped and
                // freed here. If the third message (i = 2) gets no answer, replies 0 and 1 are
                // released.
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
        case PAM_TEXT_INFO:
            inform(*exchange, text);
            break;
        default:
            break;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

namespace {

// The types come from PAM's own header through decltype, so a call with the wrong arguments fails
// to compile although the functions are looked up at run time.
struct Pam {
    decltype(&::pam_start) pam_start;
    decltype(&::pam_start_confdir) pam_start_confdir;
    decltype(&::pam_authenticate) pam_authenticate;
    decltype(&::pam_end) pam_end;
};

const LazyLibrary::Functions<Pam> pamFunctions(SystemLibraries::pam, [](LazyLibrary &library, Pam &functions) {
    functions.pam_start = TAVREL_LAZY_FUNCTION(library, pam_start);
    functions.pam_start_confdir = TAVREL_LAZY_FUNCTION(library, pam_start_confdir);
    functions.pam_authenticate = TAVREL_LAZY_FUNCTION(library, pam_authenticate);
    functions.pam_end = TAVREL_LAZY_FUNCTION(library, pam_end);
});

OwnerAuthenticator::Result runPam(PamOwnerAuthenticator::Exchange &exchange, const PamOwnerAuthenticator::Setup &setup,
                                  int (*talk)(int, const pam_message **, pam_response **, void *),
                                  const std::function<bool()> &cancelled)
{
    const QByteArray service = setup.service.toUtf8();
    const QByteArray user = setup.user.toUtf8();
    const QByteArray folder = QFile::encodeName(setup.configFolder);
    // PAM passes `exchange` back to conversation() as its data pointer. The worker's closure owns
    // the exchange, which keeps the pointer valid until pam_end() has returned.
    const pam_conv conv{talk, &exchange};
    // Opened here, on the worker, at the first unlock: most sessions never ask.
    const Pam *pam = pamFunctions.get();
    if (!pam)
        return OwnerAuthenticator::Result::unavailable;
    pam_handle_t *handle = nullptr;
    const int started =
        setup.configFolder.isEmpty()
            ? pam->pam_start(service.constData(), user.constData(), &conv, &handle)
            : pam->pam_start_confdir(service.constData(), user.constData(), &conv, folder.constData(), &handle);
    if (started != PAM_SUCCESS || !handle)
        return OwnerAuthenticator::Result::unavailable;
    const int status = pam->pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam->pam_end(handle, status);
    // Tested before the status: an abandoned question makes PAM fail, which would otherwise read
    // as a refusal, and a success that comes after the owner gave up must not count.
    if (cancelled())
        return OwnerAuthenticator::Result::cancelled;
    switch (status) {
    case PAM_SUCCESS:
        return OwnerAuthenticator::Result::authenticated;
    // These codes mean that the check could not be carried out, as opposed to a wrong password.
    // Codes not listed, such as PAM_AUTH_ERR or PAM_MAXTRIES, count as refused.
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
    // Ends a running exchange while the members still exist: the dialog closes and the awaiting
    // caller gets `cancelled`, though the worker may still be inside a module.
    cancel();
}

QString PamOwnerAuthenticator::sessionUser()
{
    // getpwuid() returns storage that a later call may overwrite, so the name is copied at once. A
    // user without an entry gives an empty name, which authenticate() reports as unavailable.
    if (const passwd *entry = getpwuid(getuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return {};
}

int PamOwnerAuthenticator::workersRunning()
{
    return workers.load();
}

QCoro::Task<OwnerAuthenticator::Result> PamOwnerAuthenticator::authenticate(QString reason)
{
    if (m_setup.user.isEmpty() || !m_prompt)
        co_return Result::unavailable;
    // A second request while one is running is turned away at once and leaves the first one and
    // its dialog untouched.
    if (m_running)
        co_return Result::cancelled;
    auto exchange = std::make_shared<Exchange>();
    exchange->reason = reason;
    exchange->deadline = std::chrono::steady_clock::now() + m_setup.deadline;
    exchange->prompt = m_prompt;
    exchange->self = exchange;
    exchange->owner = this;
    exchange->promise.start();
    QFuture<Result> future = exchange->promise.future();
    m_running = exchange;
    // A thread of its own per exchange: a module may keep it long after the
    // owner gave up (a fingerprint reader, a hung network check), and that
    // must never hold up the next unlock.
    ++workers;
    // The worker gets its own copy of the setup and a share of the exchange, and never touches
    // `this`, because the authenticator may be destroyed while a module still blocks.
    std::thread([exchange, setup = m_setup] {
        const Result result = runPam(*exchange, setup, &PamOwnerAuthenticator::conversation, [&exchange] {
            std::lock_guard lock(exchange->mutex);
            return exchange->cancelled;
        });
        onMainThread([exchange, result] { settle(exchange, result); });
        --workers;
    }).detach();
    // Holds the exchange weakly, so a finished one is not kept until the deadline. If it still
    // exists but has been settled, abandon() leaves its result as it was.
    QTimer::singleShot(m_setup.deadline, this, [weak = std::weak_ptr<Exchange>(exchange)] {
        if (const std::shared_ptr<Exchange> running = weak.lock())
            abandon(running);
    });
    // After this wait only locals are used, since the authenticator may have been destroyed in the
    // meantime.
    const Result result = co_await future;
    co_return result;
}

void PamOwnerAuthenticator::cancel()
{
    // The local copy keeps the exchange alive while settle() resets m_running.
    if (const std::shared_ptr<Exchange> exchange = m_running)
        abandon(exchange);
}
