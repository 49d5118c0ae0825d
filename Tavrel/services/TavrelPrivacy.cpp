/*
 * Decides when the application locks and who may open it again. Leaving sets a deadline and a
 * timer, returning tests the deadline before dropping it, and sleep or a session lock calls lock()
 * at once. Unlocking and switching the feature on or off both go through authenticate(), which
 * asks the installed OwnerAuthenticator. lock() raises m_generation, so an answer requested before
 * a lock cannot undo it.
 */
#include "Tavrel/services/TavrelPrivacy.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/DesktopNotifications.h"
#include "Tavrel/platform/OwnerAuthenticator.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SessionEvents.h"

#include <QGuiApplication>
#include <QPointer>

#include <cmath>

namespace {

const QString enabledKey = QStringLiteral("privacyLockEnabled");
const QString delayKey = QStringLiteral("privacyLockDelay");

// Stands in until the application installs the real one.
class NoAuthenticator : public OwnerAuthenticator {
public:
    // Never grants access: until a real authenticator is installed, an attempt to unlock ends with
    // the "unavailable" text.
    QCoro::Task<Result> authenticate(QString) override { co_return Result::unavailable; }
    void cancel() override {}
};

std::shared_ptr<OwnerAuthenticator> &sharedAuthenticator()
{
    static std::shared_ptr<OwnerAuthenticator> installed = std::make_shared<NoAuthenticator>();
    return installed;
}

qint64 storedDelay(const Preferences &preferences)
{
    // Only the three offered delays are honoured; anything else reads as
    // one minute and is left in the file as it is.
    const std::optional<qint64> stored = preferences.integer(delayKey);
    // 0 is a valid choice, so a missing value is tested apart from zero: 0 stays 0, 300 stays 300,
    // while 120 or no value gives 60.
    if (!stored || (*stored != 0 && *stored != 60 && *stored != 300))
        return 60;
    return *stored;
}

} // namespace

TavrelPrivacy::TavrelPrivacy(Options options, QObject *parent)
    : QObject(parent), m_preferences(options.preferences ? options.preferences : &Preferences::standard()),
      m_authenticator(std::move(options.authenticator))
{
    m_enabled = m_preferences->boolValue(enabledKey);
    // With the feature on, each start begins locked and asks for authentication.
    m_locked = m_enabled;
    m_delay = storedDelay(*m_preferences);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { expire(RecordDate::now()); });
    // Programs without a window (the scheduler worker, tests) have a core
    // application only: nothing to follow there.
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (options.monitor && application) {
        // Records the starting state, so that a first signal repeating it is not taken for a
        // return or a departure.
        m_active = QGuiApplication::applicationState() == Qt::ApplicationActive;
        connect(application, &QGuiApplication::applicationStateChanged, this, &TavrelPrivacy::applicationStateChanged);
    }
}

TavrelPrivacy::~TavrelPrivacy() = default;

TavrelPrivacy &TavrelPrivacy::shared()
{
    static TavrelPrivacy *instance = new TavrelPrivacy(Options{});
    return *instance;
}

void TavrelPrivacy::setSharedAuthenticator(std::shared_ptr<OwnerAuthenticator> authenticator)
{
    sharedAuthenticator() = authenticator ? std::move(authenticator) : std::make_shared<NoAuthenticator>();
}

OwnerAuthenticator *TavrelPrivacy::authenticator() const
{
    return m_authenticator ? m_authenticator.get() : sharedAuthenticator().get();
}

QString TavrelPrivacy::reason()
{
    return L("Déverrouiller vos conversations et réglages privés.");
}

QString TavrelPrivacy::failedText()
{
    return L("Authentification non validée. Réessayez pour déverrouiller Tavrel.");
}

QString TavrelPrivacy::unavailableText()
{
    return L("L’authentification de l’ordinateur est indisponible. Vérifiez l’empreinte et le mot de passe de votre "
             "session dans Paramètres du système.");
}

void TavrelPrivacy::setDelay(qint64 seconds)
{
    // Written before the comparison on purpose. A stored 120 is read as 60; if the user then picks
    // 60, m_delay is already equal, yet the file must still change.
    m_preferences->set(delayKey, seconds);
    if (m_delay == seconds)
        return;
    m_delay = seconds;
    Q_EMIT stateChanged();
}

void TavrelPrivacy::setLocked(bool locked)
{
    if (m_locked == locked)
        return;
    m_locked = locked;
    Q_EMIT lockedChanged();
}

void TavrelPrivacy::setAuthenticating(bool authenticating)
{
    if (m_authenticating == authenticating)
        return;
    m_authenticating = authenticating;
    Q_EMIT stateChanged();
}

void TavrelPrivacy::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT stateChanged();
}

void TavrelPrivacy::clearDeadline()
{
    m_deadline.reset();
    m_timer.stop();
}

void TavrelPrivacy::applicationStateChanged(Qt::ApplicationState state)
{
    // Inactive, hidden and suspended all count as away. Moving between them is no change, so the
    // deadline keeps running from the first departure.
    const bool active = state == Qt::ApplicationActive;
    if (active == m_active)
        return;
    m_active = active;
    if (active)
        didReturn();
    else
        didLeave();
}

void TavrelPrivacy::didLeave()
{
    didLeave(RecordDate::now());
}

void TavrelPrivacy::didLeave(double now)
{
    // The system's authentication dialog may take the focus. Were that counted as leaving, a delay
    // of 0 would lock and cancel the very request being answered.
    if (!m_enabled || m_locked || m_authenticating)
        return;
    // Leaving at 1000 with a delay of 60 sets the deadline to 1060 and the timer to 60000 ms. A
    // return at 1059 finds the application open, one at 1060 locks it.
    m_deadline = now + double(m_delay);
    if (m_delay <= 0) {
        lock();
        return;
    }
    m_timer.start(std::chrono::milliseconds(m_delay * 1000));
}

// Serves both the timer and the return. It compares with the clock, so a deadline that passed
// while the timer could not run still locks on return.
void TavrelPrivacy::expire(double now)
{
    if (m_deadline && now >= *m_deadline)
        lock();
}

void TavrelPrivacy::didReturn()
{
    didReturn(RecordDate::now());
}

void TavrelPrivacy::didReturn(double now)
{
    // Tested before it is cleared; the other way round, an elapsed deadline would be forgotten.
    expire(now);
    clearDeadline();
}

void TavrelPrivacy::systemLock()
{
    if (m_enabled)
        lock();
}

void TavrelPrivacy::follow(SessionEvents *events)
{
    // Drops the earlier source first, so following again does not handle each event twice. Null
    // simply stops following.
    for (const QMetaObject::Connection &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
    m_sessionConnections.clear();
    if (!events)
        return;
    // Only the way in counts: waking or unlocking the screen leaves the
    // privacy lock as it is.
    m_sessionConnections.append(connect(events, &SessionEvents::sleepingChanged, this, [this](bool sleeping) {
        if (sleeping)
            systemLock();
    }));
    m_sessionConnections.append(connect(events, &SessionEvents::lockedChanged, this, [this](bool locked) {
        if (locked)
            systemLock();
    }));
}

void TavrelPrivacy::lock()
{
    // Raised before cancel(), which may resume the waiting authenticate() straight away; that call
    // must already see its answer as stale.
    ++m_generation;
    if (m_authenticating)
        authenticator()->cancel();
    // Reset here because a stale authenticate() returns without touching the state.
    setAuthenticating(false);
    setError(std::nullopt);
    clearDeadline();
    setLocked(true);
    // Sent on every call, even when already locked, whereas lockedChanged needs a real change.
    Q_EMIT lockEngaged();
    if (m_enabled)
        DesktopNotifications::shared().removeAllDelivered();
}

QCoro::Task<bool> TavrelPrivacy::authenticate()
{
    // A second request is turned down while one is running, not queued.
    if (m_authenticating)
        co_return false;
    setAuthenticating(true);
    setError(std::nullopt);
    const qint64 generation = m_generation;
    QPointer<TavrelPrivacy> self(this);
    // Kept alive across the wait even if another authenticator is installed.
    const std::shared_ptr<OwnerAuthenticator> asked = m_authenticator ? m_authenticator : sharedAuthenticator();
    const QString why = reason();
    const OwnerAuthenticator::Result result = co_await asked->authenticate(why);
    if (!self)
        co_return false;
    // A lock in between has already reset the state; its result is stale.
    if (m_generation != generation)
        co_return false;
    setAuthenticating(false);
    switch (result) {
    case OwnerAuthenticator::Result::authenticated:
        co_return true;
    case OwnerAuthenticator::Result::cancelled:
        // Cancelling is the user's choice, so no error text is set.
        co_return false;
    case OwnerAuthenticator::Result::unavailable:
        setError(unavailableText());
        co_return false;
    case OwnerAuthenticator::Result::refused:
        break;
    }
    setError(failedText());
    co_return false;
}

QCoro::Task<bool> TavrelPrivacy::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        co_return false;
    QPointer<TavrelPrivacy> self(this);
    // Turning the lock off needs authentication just as turning it on does; until it succeeds,
    // neither the member nor the preference changes.
    const bool allowed = co_await authenticate();
    if (!self || !allowed)
        co_return false;
    m_enabled = enabled;
    m_preferences->set(enabledKey, enabled);
    clearDeadline();
    Q_EMIT stateChanged();
    if (enabled)
        DesktopNotifications::shared().removeAllDelivered();
    co_return true;
}

QCoro::Task<bool> TavrelPrivacy::unlock()
{
    QPointer<TavrelPrivacy> self(this);
    const bool allowed = co_await authenticate();
    if (!self || !allowed)
        co_return false;
    clearDeadline();
    setLocked(false);
    co_return true;
}
