/*
 * Asks a behaviour model what the pet should do next and turns the answer into an action and
 * sometimes a short greeting. The heartbeat calls in here on its beat. If the gate and the pet's
 * activity allow it, a coroutine is started that waits for the model under a time-out. Its
 * suggestion hands an intent to the routine, which acts on it in its own time, and may open a
 * notice panel that closes by itself. The gate, the current task and a generation id are shared
 * state that keeps requests from overlapping and late ones from disturbing a newer one.
 */
#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/companion/LocalModelCompanionBehavior.h"
#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/widgets/CompanionNotice.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <memory>

std::shared_ptr<CompanionBehaviorDeciding> TavrelCompanion::behavior() const
{
    // Created on first use and then shared by all callers; a behaviour set in m_behavior takes
    // precedence.
    static const auto local = std::make_shared<LocalModelCompanionBehavior>();
    return m_behavior ? m_behavior : local;
}

bool TavrelCompanion::localModelAvailable() const
{
    return behavior()->available();
}

std::optional<double> TavrelCompanion::automaticDue() const
{
    if (!m_automaticInteractions || m_automaticTask || !activity().permitsAutomaticDecision())
        return std::nullopt;
    // Both times must have passed before a request can start, so the later one counts. Having no
    // value means there is no request to wake for, and paceHeartbeat then leaves it out.
    return std::max(m_gate.nextOpening(), m_nextLocalModelCheck);
}

void TavrelCompanion::requestAutomatic(double now)
{
    if (!m_automaticInteractions || m_automaticTask)
        return;
    if (now < m_gate.nextAttempt || now < m_nextLocalModelCheck)
        return;
    const CompanionActivity current = activity();
    if (!current.permitsAutomaticDecision())
        return;
    std::shared_ptr<CompanionBehaviorDeciding> deciding = behavior();
    if (!deciding->available()) {
        // Asked again at most once a minute; nothing is shown.
        m_nextLocalModelCheck = now + 60;
        return;
    }
    // Reached only with a model available: an unavailable one puts off the next check without
    // beginning a request at the gate.
    if (!m_gate.begin(now, current, true))
        return;
    m_automaticGeneration = QUuid::createUuid();
    const QUuid generation = m_automaticGeneration;
    // The idle seconds stop at zero in case the clock was set back, the hour is local time, and
    // the notes go along only while memory is enabled.
    const CompanionBehaviorContext context{
        std::max(0, int(now - m_lastInteraction)),
        QDateTime::fromMSecsSinceEpoch(qint64(now * 1000)).time().hour(),
        AppLanguage::current(),
        m_memoryEnabled ? m_notes : QString(),
    };
    const int timeoutMs = int(m_suggestionTimeout * 1000);
    // The coroutine can outlast the widget, so it checks this pointer before each use.
    QPointer<TavrelCompanion> self(this);
    m_automaticTask = StoreTask::start(
        [self, deciding, generation, context, timeoutMs](Cancellation::Token token) -> QCoro::Task<void> {
            // The time-out gives up this request only while it is the current one.
            QTimer timeout;
            timeout.setSingleShot(true);
            QObject::connect(&timeout, &QTimer::timeout, [self, generation] {
                if (self && self->m_automaticGeneration == generation && self->m_automaticTask)
                    self->m_automaticTask->cancel();
            });
            // The timer lives in the coroutine's frame and so keeps running while the model is
            // awaited.
            timeout.start(timeoutMs);
            try {
                QCoro::Task<CompanionSuggestion> pending = deciding->decide(context, token);
                const CompanionSuggestion suggestion = co_await std::move(pending);
                token.throwIfCancelled();
                // The pet may have been hidden, paused or locked during the wait, so permission is
                // asked again.
                if (self && self->m_automaticGeneration == generation && self->activity().permitsAutomaticDecision())
                    self->apply(suggestion, TavrelCompanion::now());
            } catch (const std::exception &) {
                // A cancelled request ends in silence, whatever the model threw.
                if (self && !token.isCancelled())
                    self->setStatus(L("Les animations locales restent disponibles."));
            }
            timeout.stop();
            if (self && self->m_automaticGeneration == generation) {
                self->m_gate.finish();
                self->m_automaticTask.reset();
                // The next request is due at a time of its own now.
                self->paceHeartbeat();
            }
        });
    // A request that ends before start returns has done its own reset too early, and the
    // assignment then stores a finished task. Left there, it would block every later request.
    if (m_automaticTask && m_automaticTask->isFinished())
        m_automaticTask.reset();
}

void TavrelCompanion::cancelAutomatic()
{
    if (m_automaticTask)
        m_automaticTask->cancel();
    m_automaticTask.reset();
    m_gate.suspend(now());
}

void TavrelCompanion::apply(const CompanionSuggestion &suggestion, double now)
{
    if (!activity().permitsAutomaticDecision())
        return;
    m_routine.suggest(suggestion.intent);
    const QString greeting = TextUnits::graphemePrefix(TextUnits::trimmed(suggestion.greeting), 100);
    // The same greeting is never shown twice running, and notices lie more than 900 seconds apart:
    // after one at 1000, another is refused at 1900 and allowed at 1901. The intent above is
    // passed on either way.
    if (greeting.isEmpty() || greeting == m_lastNoticeText || !(now - m_lastNotice > 900))
        return;
    m_lastNotice = now;
    m_lastNoticeText = greeting;
    showNotice(greeting);
}

void TavrelCompanion::showNotice(const QString &text)
{
    if (!m_monitor || !m_panel || !m_panel->isVisible() || m_bubble || !m_desktop)
        return;
    const QRectF pet = panelFrame();
    const std::optional<QRectF> visible = screenFor(pet.topLeft());
    if (!visible)
        return;
    m_notice = text;
    Q_EMIT changed();
    // The earlier notice goes first, so two never overlap.
    if (m_noticePanel)
        delete m_noticePanel.data();
    // Narrow screens shrink the card: 1440 wide gives 280, 290 gives 274.
    const QSizeF size(std::min(280.0, visible->width() - 16), 92);
    const QRectF frame = CompanionGeometry::bubble(pet, size, *visible);
    auto *panel = new CompanionNotice(text);
    panel->setObjectName(QStringLiteral("companionNoticePanel"));
    // Neither focus nor clicks: the pointer reaches what lies beneath.
    panel->setWindowFlag(Qt::WindowTransparentForInput);
    panel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_desktop->preparePanel(panel, false);
    panel->setGeometry(CompanionGeometry::toDesktop(frame, primaryHeight()).toRect());
    // Without a compositor the card's corners and shadow would show black.
    m_desktop->setShape(panel, panel->shape());
    m_noticePanel = panel;
    panel->show();
    if (!m_noticeTimer) {
        m_noticeTimer = new QTimer(this);
        m_noticeTimer->setSingleShot(true);
        connect(m_noticeTimer, &QTimer::timeout, this, [this] {
            if (m_noticePanel)
                delete m_noticePanel.data();
        });
    }
    // Starting again restarts a running timer, so a replacing notice gets its full nine seconds.
    m_noticeTimer->start(9'000);
}
