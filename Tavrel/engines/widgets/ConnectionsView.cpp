/*
 * Builds the connections page and keeps it in step with the AssistantStore. The widgets are
 * created once by build; after that refresh copies the state of the store and of the running
 * sign-in into them, on each change signal and after each sign-in step. Clicks go to the store or
 * to the replaceable functions in services(). connectCodex runs the Codex sign-in as a detached
 * coroutine that may outlive the view, so it holds guarded pointers and is cancelled by the
 * destructor.
 */
#include "Tavrel/engines/widgets/ConnectionsView.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/engines/QuotaTexts.h"
#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/ProviderConnectionRow.h"
#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/FailureText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/CodexModelCatalog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Runs one sign-in through a BridgeJob and completes when the job does. The job is shared because
// the cancellation callback holds it too, and the registration stays in the coroutine frame so
// that cancelling reaches the job for as long as it runs.
QCoro::Task<void> bridgeSignIn(Cancellation::Token token, std::function<void(const QString &)> showAddress)
{
    auto job = std::make_shared<BridgeJob>();
    job->onSignInAddress(std::move(showAddress));
    const Cancellation::Registration registration = token.onCancel([job] { job->cancel(); });
    const QMap<QString, QString> request{{QStringLiteral("op"), QStringLiteral("connect")}};
    co_await job->run(request);
}

QPushButton *smallButton(const QString &text)
{
    auto *button = new QPushButton(text);
    WindowText::apply(button, WindowText::Style::caption);
    return button;
}

QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QProgressBar *busyIndicator()
{
    auto *busy = new QProgressBar;
    // An equal minimum and maximum of 0 puts a QProgressBar in its busy state, with no percentage
    // to show.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(48, 8);
    return busy;
}

} // namespace

// Gathers the view's outside effects as functions, so each can be swapped or left empty; the
// callers in this view test them for emptiness before use. The creditsView default returns null
// when there are no credits to describe, and otherwise a new widget that the caller places in a
// layout.
ConnectionsView::Services ConnectionsView::defaultServices()
{
    Services services;
    services.codexSignIn = bridgeSignIn;
    services.refreshQuota = [](AssistantStore &store) { store.refreshQuota(); };
    services.refreshCodexModels = [] { CodexModelCatalog::shared().refresh(); };
    services.enableNotifications = [] { CompletionNotifier::shared().enable(); };
    services.creditsView = [](const std::optional<QuotaSnapshot> &snapshot) -> QWidget * {
        if (!snapshot || !snapshot->credits)
            return nullptr;
        return WindowText::note(QuotaTexts::creditsSummary(*snapshot->credits));
    };
    return services;
}

// Returns a reference to one set shared by all views, filled with the defaults on first use. A
// replacement made through it applies to later calls, since the view looks the functions up at the
// moment it needs them.
ConnectionsView::Services &ConnectionsView::services()
{
    static Services installed = defaultServices();
    return installed;
}

ConnectionsView::ConnectionsView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    // The widgets must exist before the first refresh, which writes to them without testing for
    // null. Without a store the page is still built, but refresh leaves it as it is.
    build();
    if (m_store)
        connect(m_store, &AssistantStore::changed, this, &ConnectionsView::refresh);
    refresh();
}

// Cancels a sign-in still under way, since its coroutine is detached and would otherwise carry on
// without the view. For a finished one there is nothing left to stop.
ConnectionsView::~ConnectionsView()
{
    if (m_task)
        m_task->cancel();
}

QString ConnectionsView::resetText(const QuotaSnapshot::Window &window)
{
    if (!window.resetsAt)
        return L("Réinitialisation indisponible");
    // resetsAt is in seconds and may have a fraction: 1700000000.5 becomes 1700000000500 ms. The
    // cast relies on a time within the calendar, which QuotaSnapshot::fromJson checks when
    // decoding.
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(qint64(*window.resetsAt * 1000.0)).toLocalTime();
    return L("Réinitialisation : %@", AppLanguage::locale().toString(moment, QLocale::ShortFormat));
}

// Lays out the title, the scrolling list of engine groups and the notification checkbox. Only the
// list scrolls, as it alone sits in the scroll area; the title and the checkbox stay in view.
void ConnectionsView::build()
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(16);
    setMinimumWidth(520);

    page->addWidget(WindowText::label(L("Connexions"), WindowText::Style::title2));

    auto *list = new QWidget;
    auto *engines = new QVBoxLayout(list);
    engines->setContentsMargins(2, 2, 2, 2);
    engines->setSpacing(14);
    engines->addWidget(localModelGroup());
    engines->addWidget(openAIGroup());
    for (AIEngine provider : {AIEngine::claude, AIEngine::gemini, AIEngine::deepseek})
        engines->addWidget(new ProviderConnectionRow(provider, false, m_store));
    engines->addWidget(WindowText::note(L("Tavrel est gratuite. Les abonnements, crédits et "
                                          "quotas des services externes restent ceux de vos "
                                          "comptes.")));
    // Takes up spare height, so the groups stay together at the top instead of spreading out.
    engines->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("engineList"));
    scroll->setWidget(list);
    // The list follows the width of the viewport, which is needed because the horizontal scroll
    // bar is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page's own background shows through.
    scroll->viewport()->setAutoFillBackground(false);
    // Must come after setWidget, which turns this property on for the widget it receives.
    list->setAutoFillBackground(false);
    page->addWidget(scroll, 1);
    scroll->setMinimumHeight(200);

    m_notifications = new QCheckBox(L("Notifier quand une réponse est prête"));
    m_notifications->setObjectName(QStringLiteral("notificationsToggle"));
    // clicked is emitted for user actions but not for setChecked, so refresh can update the box
    // without writing the preference again or enabling notifications.
    connect(m_notifications, &QCheckBox::clicked, this, [this](bool on) {
        if (!m_store)
            return;
        m_store->setNotifications(on);
        Preferences::standard().set(QStringLiteral("notifications"), on);
        // Enabling is requested only when the box is switched on; switching it off just records
        // the choice.
        if (on && services().enableNotifications)
            services().enableNotifications();
    });
    page->addWidget(m_notifications);
}

// Creates the local model's group with its state icon, state text and explanation left blank. The
// members kept here are filled in by refresh, so this must run before it.
QWidget *ConnectionsView::localModelGroup()
{
    QGroupBox *box = WindowText::untitledGroup();
    box->setObjectName(QStringLiteral("appleGroup"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(8, 8, 8, 8);
    header->setSpacing(8);
    header->addWidget(new EngineMark(QStringLiteral("apple")));
    header->addWidget(WindowText::label(AIEngine(AIEngine::localModel).name(), WindowText::Style::headline));
    header->addStretch(1);
    m_localModelStateIcon = new QLabel;
    header->addWidget(m_localModelStateIcon);
    m_localModelState = WindowText::label(QString(), WindowText::Style::caption);
    m_localModelState->setObjectName(QStringLiteral("appleState"));
    header->addWidget(m_localModelState);
    QPushButton *refreshButton = smallButton(L("Actualiser"));
    refreshButton->setObjectName(QStringLiteral("appleRefresh"));
    connect(refreshButton, &QPushButton::clicked, this, [this] {
        if (m_store)
            m_store->refreshAvailability();
    });
    header->addWidget(refreshButton);
    layout->addLayout(header);

    m_availabilityText = WindowText::note(QString());
    m_availabilityText->setObjectName(QStringLiteral("availabilityText"));
    m_availabilityText->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_availabilityText);
    return box;
}

// Creates all the parts of the OpenAI group at once, including those that exclude each other, such
// as the quota block and the sign-in notice. refresh then shows or hides them according to the
// connection, so no part is created or destroyed when the state changes.
QWidget *ConnectionsView::openAIGroup()
{
    QGroupBox *box = WindowText::untitledGroup();
    box->setObjectName(QStringLiteral("openAIGroup"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(8, 8, 8, 8);
    header->setSpacing(8);
    header->addWidget(new EngineMark(QStringLiteral("gpt")));
    // A fixed text: the company's name, not the engine's.
    header->addWidget(WindowText::label(QStringLiteral("OpenAI"), WindowText::Style::headline));
    header->addStretch(1);
    m_codexButton = new QPushButton;
    m_codexButton->setObjectName(QStringLiteral("codexButton"));
    connect(m_codexButton, &QPushButton::clicked, this, [this] {
        if (!m_store)
            return;
        // The store is asked at the moment of the click, so the action follows the current
        // connection and not the text last put on the button.
        if (m_store->isConnected(QStringLiteral("codex")))
            m_store->disconnectCodex();
        else
            connectCodex();
    });
    header->addWidget(m_codexButton);
    layout->addLayout(header);

    QLabel *session = WindowText::note(L("Codex · Session propre à Tavrel"));
    session->setContentsMargins(8, 0, 8, 0);
    layout->addWidget(session);

    QAbstractButton *privacy = WindowText::linkButton(L("Confidentialité du service"), WindowText::Style::caption);
    privacy->setObjectName(QStringLiteral("codexPrivacyLink"));
    // Copied into the handler, which runs long after this local is gone.
    const QUrl privacyURL = AIEngine(AIEngine::codex).privacyURL();
    connect(privacy, &QAbstractButton::clicked, this, [privacyURL] { ExternalLinks::open(privacyURL); });
    auto *privacyRow = new QHBoxLayout;
    privacyRow->setContentsMargins(8, 0, 8, 0);
    privacyRow->addWidget(privacy);
    privacyRow->addStretch(1);
    layout->addLayout(privacyRow);

    m_quotaBlock = new QWidget;
    m_quotaBlock->setObjectName(QStringLiteral("codexQuota"));
    auto *quota = new QVBoxLayout(m_quotaBlock);
    quota->setContentsMargins(8, 8, 8, 8);
    quota->setSpacing(10);
    // The rows have a layout of their own, so rebuildQuota can empty it without touching the error
    // text and the refresh button below.
    m_quotaRows = new QVBoxLayout;
    m_quotaRows->setSpacing(10);
    quota->addLayout(m_quotaRows);
    auto *refreshRow = new QHBoxLayout;
    m_quotaError = WindowText::note(QString());
    m_quotaError->setWordWrap(false);
    refreshRow->addWidget(m_quotaError);
    refreshRow->addStretch(1);
    QPushButton *refreshQuota = smallButton(L("Actualiser"));
    refreshQuota->setObjectName(QStringLiteral("quotaRefresh"));
    connect(refreshQuota, &QPushButton::clicked, this, [this] {
        if (m_store && services().refreshQuota)
            services().refreshQuota(*m_store);
    });
    refreshRow->addWidget(refreshQuota);
    quota->addLayout(refreshRow);
    layout->addWidget(m_quotaBlock);

    m_signingIn = new QWidget;
    m_signingIn->setObjectName(QStringLiteral("codexSigningIn"));
    auto *signing = new QHBoxLayout(m_signingIn);
    signing->setContentsMargins(8, 8, 8, 8);
    signing->addWidget(busyIndicator());
    signing->addWidget(
        WindowText::label(L("Terminez la connexion dans votre navigateur."), WindowText::Style::caption));
    signing->addStretch(1);
    layout->addWidget(m_signingIn);

    // The address the program printed, for a browser that did not open.
    m_signInLink = WindowText::label(QString(), WindowText::Style::caption);
    m_signInLink->setObjectName(QStringLiteral("codexSignInLink"));
    m_signInLink->setWordWrap(true);
    // The text is parsed as HTML, so whatever refresh puts into it has to be escaped first. Qt
    // opens the link itself, with no click handler here.
    m_signInLink->setTextFormat(Qt::RichText);
    m_signInLink->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_signInLink->setOpenExternalLinks(true);
    m_signInLink->setContentsMargins(8, 0, 8, 8);
    layout->addWidget(m_signInLink);

    // A failed sign-in is told beside the Codex row, with the program's reason.
    m_errorLabel = WindowText::label(QString(), WindowText::Style::caption);
    m_errorLabel->setObjectName(QStringLiteral("codexError"));
    m_errorLabel->setWordWrap(true);
    // Lets the user copy the reason out of the label.
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    WindowText::failure(m_errorLabel);
    layout->addWidget(m_errorLabel);

    auto *line = divider();
    auto *lineBox = new QVBoxLayout;
    lineBox->setContentsMargins(0, 4, 0, 4);
    lineBox->addWidget(line);
    layout->addLayout(lineBox);

    layout->addWidget(new ProviderConnectionRow(AIEngine::gpt, true, m_store));
    return box;
}

// Replaces all the quota rows with ones for the store's current snapshot. It uses m_store without
// a test, so it may only be called once the store is known to exist, as refresh does.
void ConnectionsView::rebuildQuota()
{
    // takeAt hands over the layout item but not the widget it points to, so both are disposed of.
    // The widget goes through deleteLater, which waits for the event loop in case one of its
    // events is still being handled.
    while (QLayoutItem *item = m_quotaRows->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const std::optional<QuotaSnapshot> snapshot = m_store->quota();
    if (snapshot) {
        for (const QuotaSnapshot::Window &window : snapshot->windows) {
            auto *row = new QWidget;
            // A window of unknown length is named "quotaWindow-0", the fallback of windowID.
            row->setObjectName(QStringLiteral("quotaWindow-%1").arg(QuotaTexts::windowID(window)));
            row->setToolTip(resetText(window));
            auto *layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            QLabel *label = WindowText::label(QuotaTexts::windowLabel(window));
            label->setFixedWidth(60);
            layout->addWidget(label);
            auto *bar = new QProgressBar;
            bar->setRange(0, 100);
            // Clamped while still 64 bits wide, so the cast to int cannot overflow. QProgressBar
            // ignores values outside its range, so an unclamped 130 would leave the bar unfilled
            // instead of full.
            bar->setValue(int(std::clamp<qint64>(window.remaining, 0, 100)));
            bar->setTextVisible(false);
            bar->setMaximumHeight(8);
            layout->addWidget(bar, 1);
            QLabel *percent = WindowText::label(L("%d %% restant", window.remaining), WindowText::Style::caption);
            // Only the font family is replaced, which keeps the caption's size while digits of
            // equal width stop the text from shifting.
            QFont digits = percent->font();
            digits.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
            percent->setFont(digits);
            layout->addWidget(percent);
            m_quotaRows->addWidget(row);
        }
    }
    // Called even without a snapshot, so the function itself decides whether there is something to
    // show; null adds no row.
    if (services().creditsView) {
        if (QWidget *credits = services().creditsView(snapshot))
            m_quotaRows->addWidget(credits);
    }
}

// Brings every changing widget in line with the store and with m_connecting, m_signInAddress and
// m_error. It can be repeated freely: it sets values outright, and only the quota rows are
// rebuilt. Code here that changes one of those members must call it afterwards, as they send no
// signal.
void ConnectionsView::refresh()
{
    if (!m_store)
        return;
    const bool available = m_store->available();
    m_localModelState->setText(available ? L("Disponible") : L("Indisponible"));
    const QColor stateColor = available ? QColor(0x34, 0xc7, 0x59) : palette().color(QPalette::PlaceholderText);
    WindowText::tint(m_localModelState, stateColor);
    m_localModelStateIcon->setPixmap(
        WindowGlyphs::icon(available ? QStringLiteral("emblem-ok") : QStringLiteral("tavrel-unavailable"), stateColor)
            .pixmap(QSize(12, 12), devicePixelRatioF()));
    m_availabilityText->setText(m_store->availabilityText());
    m_availabilityText->setVisible(!available);

    const bool codex = m_store->isConnected(QStringLiteral("codex"));
    if (codex) {
        m_codexButton->setText(L("Déconnecter"));
        m_codexButton->setEnabled(true);
    } else {
        m_codexButton->setText(L("Se connecter"));
        // Blocked during a sign-in so that a second one cannot be started from the button, and
        // during a disconnection so that the two do not overlap.
        m_codexButton->setEnabled(!m_connecting && !m_store->codexDisconnecting());
    }
    m_quotaBlock->setVisible(codex);
    // An empty m_shownQuota means no rows were drawn yet and forces the first build. Later the
    // rows are rebuilt only when the snapshot differs, as the store's change signal also brings
    // refresh here for unrelated reasons.
    if (codex && (!m_shownQuota || *m_shownQuota != m_store->quota())) {
        m_shownQuota = m_store->quota();
        rebuildQuota();
    }
    m_quotaError->setText(m_store->quotaError().value_or(QString()));
    m_quotaError->setVisible(m_store->quotaError().has_value());
    m_signingIn->setVisible(!codex && m_connecting);
    // The address arrives some time after the sign-in starts, so the busy notice can be visible
    // before the link is.
    const bool showLink = !codex && m_connecting && !m_signInAddress.isEmpty();
    if (showLink) {
        // The address is escaped because it lands inside an HTML attribute: "a=1&b=2" is written
        // as "a=1&amp;b=2", and a quotation mark cannot end the href early.
        m_signInLink->setText(L("Si le navigateur ne s’est pas ouvert :").toHtmlEscaped() +
                              QStringLiteral(" <a href=\"") + m_signInAddress.toHtmlEscaped() + QStringLiteral("\">") +
                              L("ouvrir la page de connexion").toHtmlEscaped() + QStringLiteral("</a>"));
        m_signInLink->setToolTip(m_signInAddress);
    }
    m_signInLink->setVisible(showLink);

    m_notifications->setChecked(m_store->notifications());
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

// Starts a sign-in and returns at once. State is set and shown first, then the coroutine runs: on
// success it updates the store and clears the sign-in state itself, and on failure the handler
// given to Async::detach clears it and keeps the reason.
void ConnectionsView::connectCodex()
{
    if (!m_store || m_store->codexDisconnecting() || !services().codexSignIn)
        return;
    m_connecting = true;
    m_error.reset();
    m_signInAddress.clear();
    // Each attempt gets its own Cancellation, since one that was cancelled earlier would end the
    // new attempt too.
    m_task = std::make_shared<Cancellation>();
    refresh();

    // Guarded pointers turn null when the view or the store is destroyed, so the coroutine can
    // test them after each wait.
    QPointer<ConnectionsView> self(this);
    QPointer<AssistantStore> store = m_store;
    // The lambda captures nothing and takes its data by value: parameters are copied into the
    // coroutine frame, whereas captures would stay in this local object, which is gone once
    // connectCodex returns.
    auto run = [](QPointer<ConnectionsView> self, QPointer<AssistantStore> store,
                  std::shared_ptr<Cancellation> task) -> QCoro::Task<void> {
        const Cancellation::Token token = task->token();
        const std::function<void(const QString &)> showAddress = [self](const QString &address) {
            // An address that comes after the view is gone or the sign-in has ended is dropped, so
            // no stale link appears.
            if (!self || !self->m_connecting)
                return;
            self->m_signInAddress = address;
            self->refresh();
        };
        co_await services().codexSignIn(token, showAddress);
        // A sign-in may complete normally although it was cancelled meanwhile; this keeps it from
        // being recorded as a connection.
        task->token().throwIfCancelled();
        if (store) {
            store->setCodexConnected(true);
            // Saved beside the store's own flag so that the connection is also noted in the
            // preferences.
            Preferences::standard().set(QStringLiteral("codexConnected"), true);
            if (services().refreshQuota)
                services().refreshQuota(*store);
        }
        if (services().refreshCodexModels)
            services().refreshCodexModels();
        if (self) {
            self->m_connecting = false;
            self->m_signInAddress.clear();
            self->refresh();
        }
    };
    // The handler keeps this attempt's own object, because m_task may be replaced by a later
    // attempt.
    const std::shared_ptr<Cancellation> task = m_task;
    Async::detach(run(self, store, task), [self, task](std::exception_ptr failure) {
        if (!self)
            return;
        // A cancelled sign-in leaves nothing behind, not even a
        // message.
        if (!FailureText::isCancellation(failure) && !task->isCancelled())
            self->m_error = FailureText::describe(failure);
        // Cleared after a cancellation as well as after an error; otherwise the button would stay
        // disabled and the busy notice visible.
        self->m_connecting = false;
        self->m_signInAddress.clear();
        self->refresh();
    });
}
