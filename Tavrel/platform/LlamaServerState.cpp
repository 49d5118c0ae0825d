#include "Tavrel/platform/LlamaServerState.h"

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DataPaths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Instructions texts are few (the answer's, the agent's, the companion's);
// more than this means they change, and the oldest counts go.
constexpr qsizetype keptInstructions = 16;
// Kept texts: a long conversation's exchanges, in a few megabytes.
constexpr qsizetype keptTexts = 512;
constexpr qsizetype keptTextsLength = 2'000'000;

// One server, however its address is written.
QString serverKey(const QUrl &baseUrl)
{
    return baseUrl.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash).toString();
}

// How often a lock another process holds is tried again: soon at first,
// then at a pace that costs nothing while a long answer runs.
constexpr std::chrono::milliseconds firstLockPoll{20};
constexpr std::chrono::milliseconds longestLockPoll{250};

// The runtime folder may be the /tmp fallback, which another user could have
// made first: used only when it is ours and private.
bool isPrivateFolder(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat status{};
    return ::lstat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The lock file, opened without following a link; -1 when it cannot be.
int openLockFile(const QString &path)
{
    if (!isPrivateFolder(QFileInfo(path).path()))
        return -1;
    int file = -1;
    do
        file = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (file < 0 && errno == EINTR);
    return file;
}

} // namespace

struct LlamaServerState::Waiter {
    Cancellation wake;
    bool granted = false;
    explicit Waiter(const Cancellation::Token &token) : wake(token) {}
};

LlamaServerState::Turn &LlamaServerState::Turn::operator=(Turn &&other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_lockFile = std::exchange(other.m_lockFile, -1);
    }
    return *this;
}

void LlamaServerState::Turn::release()
{
    // The other processes first: a waiter here goes next in this process.
    if (const int file = std::exchange(m_lockFile, -1); file >= 0) {
        ::flock(file, LOCK_UN);
        ::close(file);
    }
    if (const std::shared_ptr<LlamaServerState> state = std::exchange(m_state, {}))
        state->handOver();
}

std::shared_ptr<LlamaServerState> LlamaServerState::of(const QUrl &baseUrl)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<LlamaServerState>> states;
    const QMutexLocker locker(&mutex);
    std::shared_ptr<LlamaServerState> &state = states[serverKey(baseUrl)];
    if (!state) {
        state = std::make_shared<LlamaServerState>();
        state->m_baseUrl = baseUrl;
    }
    return state;
}

QString LlamaServerState::lockPath(const QUrl &baseUrl)
{
    // The address itself may hold any character: its digest names the file.
    const QByteArray digest = QCryptographicHash::hash(serverKey(baseUrl).toUtf8(), QCryptographicHash::Sha256);
    return DataPaths::runtimeFolder() + QStringLiteral("/tavrel-local-model-") +
           QString::fromLatin1(digest.toHex().left(24)) + QStringLiteral(".lock");
}

std::optional<qint64> LlamaServerState::instructionTokens(const QString &text) const
{
    const auto found = m_instructionTokens.constFind(text);
    if (found == m_instructionTokens.constEnd())
        return std::nullopt;
    return *found;
}

void LlamaServerState::rememberInstructionTokens(const QString &text, qint64 tokens)
{
    if (m_instructionTokens.size() >= keptInstructions)
        m_instructionTokens.clear();
    m_instructionTokens.insert(text, tokens);
}

std::optional<qint64> LlamaServerState::textTokens(const QString &text) const
{
    // Never kept (see rememberTextTokens): not hashed either, which for a
    // long earlier answer is a pass over megabytes on the interface thread.
    if (text.size() > keptTextsLength / 4)
        return std::nullopt;
    const auto found = m_textTokens.constFind(text);
    if (found == m_textTokens.constEnd())
        return std::nullopt;
    return *found;
}

void LlamaServerState::rememberTextTokens(const QString &text, qint64 tokens)
{
    if (text.size() > keptTextsLength / 4 || m_textTokens.contains(text))
        return;
    if (m_textTokens.size() >= keptTexts || m_textTokensLength + text.size() > keptTextsLength) {
        m_textTokens.clear();
        m_textTokensLength = 0;
    }
    m_textTokens.insert(text, tokens);
    m_textTokensLength += text.size();
}

void LlamaServerState::forget()
{
    contextSize.reset();
    routedModel.reset();
    m_instructionTokens.clear();
    m_textTokens.clear();
    m_textTokensLength = 0;
}

QCoro::Task<LlamaServerState::Turn> LlamaServerState::takeTurn(std::shared_ptr<LlamaServerState> state,
                                                               Cancellation::Token token, WaitingHandler onWaiting)
{
    token.throwIfCancelled();
    if (!state->m_generating) {
        state->m_generating = true;
        Turn turn(state);
        // Named: g++ 12 destroys temporaries inside a co_await expression too early.
        QString path = lockPath(state->m_baseUrl);
        co_await lockAcrossProcesses(turn, std::move(path), token, onWaiting, false);
        co_return turn;
    }
    auto waiter = std::make_shared<Waiter>(token);
    state->m_waiters.push_back(waiter);
    if (onWaiting)
        onWaiting(true);
    while (!waiter->granted && !token.isCancelled()) {
        try {
            co_await Async::delay(std::chrono::hours(1), waiter->wake.token());
        } catch (const CancellationError &) {
            // Woken: the turn came, or the caller stopped.
        }
    }
    if (!waiter->granted) {
        std::erase(state->m_waiters, waiter);
        throw CancellationError();
    }
    Turn turn(state);
    if (token.isCancelled()) {
        if (onWaiting)
            onWaiting(false);
        throw CancellationError();
    }
    QString path = lockPath(state->m_baseUrl);
    co_await lockAcrossProcesses(turn, std::move(path), token, onWaiting, true);
    co_return turn;
}

QCoro::Task<void> LlamaServerState::lockAcrossProcesses(Turn &turn, QString path, Cancellation::Token token,
                                                        WaitingHandler onWaiting, bool told)
{
    const int file = openLockFile(path);
    // Without the file (no runtime folder of ours) this process at least
    // keeps its own generations apart.
    if (file >= 0) {
        turn.m_lockFile = file;
        auto pause = firstLockPoll;
        // flock announces nothing: asked again now and then, on this thread's
        // event loop, never blocking it.
        while (::flock(file, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(std::exchange(turn.m_lockFile, -1));
                break;
            }
            if (!told && onWaiting)
                onWaiting(true);
            told = true;
            co_await Async::delay(pause, token);
            pause = std::min(pause * 2, longestLockPoll);
        }
    }
    if (told && onWaiting)
        onWaiting(false);
}

void LlamaServerState::handOver()
{
    while (!m_waiters.empty()) {
        const std::shared_ptr<Waiter> next = m_waiters.front();
        m_waiters.pop_front();
        if (next->wake.isCancelled())
            continue; // stopped while waiting: it leaves on its own
        next->granted = true;
        next->wake.cancel();
        return;
    }
    m_generating = false;
}
