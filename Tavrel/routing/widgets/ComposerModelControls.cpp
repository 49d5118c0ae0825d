/*
 * Shows the row of model controls that suits the selected engine and keeps it in step with the
 * store, the preferences and two model catalogues. Their signals are gathered into one refresh(),
 * which compares a text signature of the row's contents and calls rebuild() only when it differs.
 * Whether an answer is running stays outside the signature and just enables or disables the row.
 * Separately, while the widget is shown, followEngine() asks for the hosted engine's model list
 * and followCodexConnection() refreshes or clears the Codex one.
 */
#include "Tavrel/routing/widgets/ComposerModelControls.h"

#include "Tavrel/platform/CoalescedCall.h"

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"
#include "Tavrel/routing/widgets/ComposerModelMenus.h"

#include <QAction>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace {

QString policyKey()
{
    return QString::fromLatin1(AutomaticRoutingPolicy::preferenceKey);
}

} // namespace

ComposerModelControls::ComposerModelControls(AssistantStore &store, QWidget *parent)
    : QWidget(parent), m_store(store), m_catalog(CodexModelCatalog::shared()),
      m_providers(ProviderModelCatalog::shared())
{
    setObjectName(QStringLiteral("composerModelControls"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setBackgroundRole(QPalette::NoRole);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    outer->addWidget(m_scroll);
    QFont caption = font();
    caption.setPixelSize(12);
    setFont(caption);
    // The starting point for followCodexConnection(), which acts only when the state differs from
    // this one.
    m_codexConnected = store.codexConnected();

    // Redrawn once per turn, however many of these a send brings.
    auto *refreshing = new CoalescedCall(this, [this] { refresh(); });
    for (auto signal : {&AssistantStore::selectionChanged, &AssistantStore::composerChanged,
                        &AssistantStore::connectionsChanged, &AssistantStore::runningChanged})
        connect(&store, signal, refreshing, &CoalescedCall::request);
    // An answer's streamed text changes nothing shown here.
    connect(&store, &AssistantStore::conversationsChanged, refreshing, [refreshing, &store] {
        if (!store.answerTextChange())
            refreshing->request();
    });
    connect(&store, &AssistantStore::connectionsChanged, this, &ComposerModelControls::followCodexConnection);
    connect(&store, &AssistantStore::composerChanged, this, &ComposerModelControls::followEngine);
    connect(&store, &AssistantStore::connectionsChanged, this, &ComposerModelControls::followEngine);
    connect(&m_catalog, &CodexModelCatalog::changed, refreshing, &CoalescedCall::request);
    connect(&m_providers, &ProviderModelCatalog::changed, refreshing, &CoalescedCall::request);
    // The first row is built directly, without waiting for a signal.
    refresh();
}

ComposerModelControls::~ComposerModelControls()
{
    // Ends only the wait for the list; the catalogue's load goes on for others.
    if (m_engineLoad)
        m_engineLoad->cancel();
}

// Anything new that rebuild() or its menus show must be added here too, or a change of it alone
// leaves the old row standing.
QString ComposerModelControls::signature() const
{
    // Everything the row shows, so that an answer streaming into the
    // conversation (which changes none of it) costs no rebuild. An answer
    // starting or ending only turns the row off or on (see refresh).
    const QString engine = m_store.engine();
    QStringList parts{engine,
                      m_store.automaticEngine() ? QStringLiteral("A") : QStringLiteral("-"),
                      m_store.isConnected(QStringLiteral("codex")) ? QStringLiteral("C") : QStringLiteral("-"),
                      m_store.isConnected(QStringLiteral("gpt")) ? QStringLiteral("G") : QStringLiteral("-"),
                      Preferences::standard().stringValue(policyKey())};
    if (engine == QLatin1String("codex")) {
        const CodexRunSettings settings = m_store.codexSettings();
        parts << (m_store.automaticModel(engine) ? QStringLiteral("a") : QStringLiteral("m"))
              << settings.model.value_or(QStringLiteral("~")) << settings.effort.value_or(QStringLiteral("~"))
              << settings.serviceTier.value_or(QStringLiteral("~"))
              << (m_catalog.loading() ? QStringLiteral("L") : QStringLiteral("-"))
              << m_catalog.error().value_or(QStringLiteral("~"));
        for (const CodexModelOption &option : m_catalog.models())
            parts << option.id;
    } else if (const std::optional<AIEngine> hosted = AIEngine::fromRawValue(engine);
               hosted && *hosted != AIEngine::localModel) {
        parts << (m_store.automaticModel(engine) ? QStringLiteral("a") : QStringLiteral("m")) << m_store.model(*hosted);
        // The word "loaded" tells an empty list from one not loaded yet: both would otherwise add
        // nothing, and the row would not be rebuilt when an empty list arrives.
        if (m_providers.models().contains(engine))
            parts << QStringLiteral("loaded") << m_providers.models().value(engine);
    }
    // The parts are joined with a control character, not expected in names or messages, so that
    // neighbouring parts do not run together: "ab","c" differs from "a","bc".
    return parts.join(QChar(0x1f));
}

void ComposerModelControls::refresh()
{
    const QString now = signature();
    // Without a row there is nothing to keep, whatever the signature says.
    if (now != m_signature || !m_row) {
        m_signature = now;
        rebuild();
    }
    // Read after a possible rebuild, because a new row starts out enabled and must be turned off
    // again while an answer runs.
    const bool busy = m_store.busy();
    // Only the step from enabled to disabled closes menus; later refreshes during the same answer
    // skip the search.
    if (busy && m_row->isEnabled()) {
        // No choice is made in a menu left open while an answer runs.
        for (QMenu *menu : m_row->findChildren<QMenu *>()) {
            if (menu->isVisible())
                menu->close();
        }
    }
    m_row->setEnabled(!busy);
}

void ComposerModelControls::rebuild()
{
    // The old row may own the menu whose click led here, and that menu is
    // still handling the mouse release: take it out of the scroll area (which
    // would delete it at once) and let the event loop delete it.
    if (m_row) {
        QWidget *old = m_scroll->takeWidget();
        if (old) {
            old->hide();
            old->deleteLater();
        }
    }
    // Made without a parent; setWidget() below hands it to the scroll area. It has to exist before
    // the controls, which take m_row as their parent.
    m_row = new QWidget;
    m_row->setObjectName(QStringLiteral("composerModelRow"));
    m_row->setAutoFillBackground(false);
    m_layout = new QHBoxLayout(m_row);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    const QString engine = m_store.engine();
    // With the engine chosen automatically only the policy can be set, so the model controls are
    // left out.
    if (m_store.automaticEngine()) {
        m_layout->addWidget(policyMenu());
    } else {
        // Codex and GPT share a switch between the two services; the other engines have none.
        if (engine == QLatin1String("codex") || engine == QLatin1String("gpt"))
            m_layout->addWidget(serviceSwitch());
        if (engine == QLatin1String("codex")) {
            m_layout->addWidget(ComposerModelMenus::codexModelMenu(m_store, m_catalog, m_row));
            // Effort and tier depend on the chosen model, so they appear only when the catalogue
            // has an option for the current settings.
            if (m_catalog.option(m_store.codexSettings())) {
                m_layout->addWidget(ComposerModelMenus::reasoningControl(m_store, m_catalog, m_row));
                const std::optional<CodexModelOption> option = m_catalog.option(m_store.codexSettings());
                // The option was tested by the same call just above. A model without tiers, or
                // with an empty list of them, gets no tier menu.
                if (option->serviceTiers && !option->serviceTiers->isEmpty())
                    m_layout->addWidget(ComposerModelMenus::serviceTierMenu(m_store, m_catalog, m_row));
            }
            if (m_catalog.error()) {
                auto *error = new QLabel(m_row);
                error->setObjectName(QStringLiteral("codexError"));
                error->setTextFormat(Qt::PlainText);
                error->setText(*m_catalog.error());
                error->setForegroundRole(QPalette::PlaceholderText);
                m_layout->addWidget(error);
            }
        } else if (const std::optional<AIEngine> hosted = AIEngine::fromRawValue(engine);
                   hosted && *hosted != AIEngine::localModel) {
            m_layout->addWidget(ComposerModelMenus::hostedModelMenu(m_store, m_providers, *hosted, m_row));
        }
    }
    // Takes the spare width so that the controls stay together at the leading edge.
    m_layout->addStretch(1);
    m_scroll->setWidget(m_row);
    // The scroll area makes its content opaque; the row sits on the composer.
    m_row->setAutoFillBackground(false);
    // The scroll bars are off, so the area takes exactly the height the new row asks for.
    m_scroll->setFixedHeight(m_row->sizeHint().height());
}

QToolButton *ComposerModelControls::policyMenu()
{
    const std::optional<AutomaticRoutingPolicy> stored =
        AutomaticRoutingPolicy::fromRawValue(Preferences::standard().stringValue(policyKey()));
    // A stored text that is no policy shows as balanced, without being overwritten.
    const AutomaticRoutingPolicy current = stored.value_or(AutomaticRoutingPolicy::balanced);
    QToolButton *button =
        ComposerModelMenus::menuButton(current.title(), QStringLiteral("slider.horizontal.3"), L("Mode Auto"), m_row);
    button->setObjectName(QStringLiteral("policyMenu"));
    for (AutomaticRoutingPolicy policy : AutomaticRoutingPolicy::allCases()) {
        QAction *item = ComposerModelMenus::addItem(button->menu(), policy.title(),
                                                    policy == current ? QStringLiteral("checkmark") : QString());
        item->setData(policy.rawValue());
        const QString raw = policy.rawValue();
        // The raw value is captured by copy because the handler runs long after the loop.
        connect(item, &QAction::triggered, this, [this, raw] {
            Preferences::standard().set(policyKey(), raw);
            // The preference sends no signal to this widget, so the redraw is asked for here. A
            // different policy changes the signature and replaces the row that owns this very
            // menu, which is why rebuild() defers the deletion. Picking the stored policy again
            // changes nothing.
            refresh();
        });
    }
    return button;
}

QWidget *ComposerModelControls::serviceSwitch()
{
    const bool codex = m_store.engine() == QLatin1String("codex");
    const QString title = QStringLiteral("OpenAI · ") + (codex ? QStringLiteral("Codex") : QStringLiteral("GPT"));
    // Switching needs both services connected; otherwise a plain label just names the current one.
    if (!m_store.isConnected(QStringLiteral("codex")) || !m_store.isConnected(QStringLiteral("gpt"))) {
        auto *label = new QLabel(m_row);
        label->setObjectName(QStringLiteral("serviceLabel"));
        label->setTextFormat(Qt::PlainText);
        label->setText(title);
        return label;
    }
    QToolButton *button = ComposerModelMenus::menuButton(title, QStringLiteral("circle.hexagongrid"), {}, m_row);
    button->setObjectName(QStringLiteral("serviceMenu"));
    for (const QString &engine : {QStringLiteral("codex"), QStringLiteral("gpt")}) {
        QAction *item = ComposerModelMenus::addItem(button->menu(), AIEngine::fromRawValue(engine)->name());
        item->setData(engine);
        connect(item, &QAction::triggered, this, [this, engine] { m_store.chooseEngine(engine); });
    }
    return button;
}

// The pointer lasts only until the next rebuild(), so look the control up again instead of keeping
// it.
QWidget *ComposerModelControls::control(const QString &name) const
{
    if (!m_row)
        return nullptr;
    return m_row->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
}

QStringList ComposerModelControls::controlNames() const
{
    QStringList names;
    if (!m_layout)
        return names;
    for (int i = 0; i < m_layout->count(); ++i) {
        // The closing stretch is a layout item without a widget and is skipped.
        if (QWidget *widget = m_layout->itemAt(i)->widget())
            names.append(widget->objectName());
    }
    return names;
}

void ComposerModelControls::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Further show events while already shown start nothing again.
    if (m_shown)
        return;
    m_shown = true;
    if (m_store.isConnected(QStringLiteral("codex")))
        m_catalog.refresh();
    // Forgetting the last engine makes followEngine() ask again, even if the selection is the same
    // as before the widget was hidden.
    m_loadedEngine.clear();
    followEngine();
}

void ComposerModelControls::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hidden with its window (not by a parent switching pages): the engine's
    // load is no longer waited for.
    if (!event->spontaneous() && !isVisible()) {
        // Lets the next show refresh the catalogues again.
        m_shown = false;
        if (m_engineLoad)
            m_engineLoad->cancel();
        m_engineLoad.reset();
    }
}

void ComposerModelControls::followEngine()
{
    // A hidden widget asks for nothing; showEvent() catches up.
    if (!m_shown)
        return;
    const QString engine = m_store.engine();
    // composerChanged and connectionsChanged both lead here, and an unchanged engine must not
    // cancel and restart its own wait.
    if (engine == m_loadedEngine)
        return;
    m_loadedEngine = engine;
    // The wait for the previous engine ends before the new one begins, even if the new engine has
    // no list to load.
    if (m_engineLoad)
        m_engineLoad->cancel();
    m_engineLoad.reset();
    const std::optional<AIEngine> hosted = AIEngine::fromRawValue(engine);
    // Codex has a catalogue of its own, and the local model has no hosted list.
    if (!hosted || *hosted == AIEngine::localModel || *hosted == AIEngine::codex || !m_store.isConnected(engine))
        return;
    m_engineLoad = std::make_unique<Cancellation>();
    const Cancellation::Token token = m_engineLoad->token();
    // Not forced, so an engine whose list is already in memory causes no request. The result is
    // not awaited: it arrives through the catalogue's changed().
    Async::detach(m_providers.ensure(*hosted, false, token));
}

void ComposerModelControls::followCodexConnection()
{
    // connectionsChanged also reports other services, so only a real change of the Codex
    // connection refreshes or clears its catalogue.
    const bool connected = m_store.codexConnected();
    if (connected == m_codexConnected)
        return;
    m_codexConnected = connected;
    if (connected)
        m_catalog.refresh();
    else
        m_catalog.clear();
}
