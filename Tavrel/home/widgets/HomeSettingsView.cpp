/*
 * Builds the page on which the user connects to a Home Assistant server, browses the entities it
 * returns and turns one entity's service into a stored action. Buttons that need the network hand
 * a coroutine to work(), which marks the page busy and keeps the job's cancellation in m_task,
 * while runJob() awaits the job and reports a failure. Jobs reach the page through a QPointer,
 * since it may be gone when they resume. Changes to the connection or the actions come back as hub
 * signals, and showConnection() and showActions() redraw from the hub's state.
 */
#include "Tavrel/home/widgets/HomeSettingsView.h"

#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/home/HomeHub.h"
#include "Tavrel/home/widgets/HomeEntityDelegate.h"
#include "Tavrel/home/HomeEntityFilter.h"
#include "Tavrel/home/HomeEntityListModel.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/widgets/ClampedLabel.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QAbstractButton>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor teal(0x30, 0xB0, 0xC7);
const QColor green(0x34, 0xA8, 0x53);

// Our own drawing where we ship one, else the desktop's themed icon, else
// the style's own (sessions without an icon theme would show nothing).
QIcon themed(const QString &iconName, QStyle::StandardPixmap fallback, const QWidget *widget)
{
    if (TavrelIcons::hasBundled(iconName))
        return TavrelIcons::icon(iconName);
    return QIcon::fromTheme(iconName, widget->style()->standardIcon(fallback));
}

// As tall as a line of `text` when given (a title's icon grows with it).
QLabel *iconLabel(const QString &iconName, QStyle::StandardPixmap fallback, QWidget *parent,
                  const QLabel *text = nullptr)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("icon-") + iconName);
    // The height is read once, so a later font change does not resize the icon. A line height of
    // 18 asks for an 18 by 18 pixmap and makes the label 20 wide.
    const int size = (text ? text : label)->fontMetrics().height();
    label->setPixmap(themed(iconName, fallback, label).pixmap(size, size));
    label->setFixedWidth(size + 2);
    return label;
}

// Takes `text` over: the label is moved into the returned row, so hiding the row hides both. Its
// style must be applied before the call, because the icon is sized from the font it has now. The
// top alignment keeps the icon beside the first line when the text wraps.
QWidget *labelWithIcon(const QString &iconName, QStyle::StandardPixmap fallback, QLabel *text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(iconLabel(iconName, fallback, row, text), 0, Qt::AlignTop);
    text->setParent(row);
    layout->addWidget(text, 1);
    return row;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A closed disclosure: the title toggles the text under it.
QWidget *disclosure(const QString &title, const QString &text, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *toggle = new QToolButton(box);
    toggle->setText(title);
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // toggled() is emitted only when the state changes, so the closed look is set by hand: this
    // arrow, and the hidden content below.
    toggle->setArrowType(Qt::RightArrow);
    toggle->setAutoRaise(true);
    layout->addWidget(toggle);
    QLabel *content = WindowText::note(text, box);
    WindowText::apply(content, WindowText::Style::caption);
    content->setContentsMargins(0, 8, 0, 0);
    content->hide();
    layout->addWidget(content);
    QObject::connect(toggle, &QToolButton::toggled, content, [toggle, content](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    return box;
}

// The margins are zero so that a nested column lines up with the block around it; only `spacing`
// separates its children.
QVBoxLayout *column(QWidget *widget, int spacing)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

// Builds each fixed block once; later updates show, hide or refill these widgets, and only the
// action rows are created again. m_hub is a reference to the shared hub, so the hub has to outlive
// the page.
HomeSettingsView::HomeSettingsView(QWidget *parent) : QWidget(parent), m_hub(HomeHub::shared())
{
    setObjectName(identity());
    setMinimumWidth(520);
    setMaximumWidth(900);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(24);

    layout->addWidget(WindowText::label(L("Maison"), WindowText::Style::title2, this));

    // The Home Assistant card.
    QGroupBox *card = WindowText::untitledGroup(this);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(22, 22, 22, 22);
    cardLayout->setSpacing(20);
    auto *header = new QHBoxLayout;
    QLabel *brand = WindowText::label(QStringLiteral("Home Assistant"), WindowText::Style::title3, card);
    header->addWidget(labelWithIcon(QStringLiteral("network-wired"), QStyle::SP_DriveNetIcon, brand, card));
    header->addStretch(1);
    m_badge = WindowText::label(L("Connecté"), WindowText::Style::caption, card);
    m_badge->setObjectName(QStringLiteral("homeConnectedBadge"));
    WindowText::tint(m_badge, green);
    header->addWidget(m_badge);
    cardLayout->addLayout(header);

    m_connectedBox = new QWidget(card);
    QVBoxLayout *connectedLayout = column(m_connectedBox, 12);
    m_server = WindowText::label(QString(), WindowText::Style::callout, m_connectedBox);
    m_server->setObjectName(QStringLiteral("homeServer"));
    WindowText::secondary(m_server);
    m_server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connectedLayout->addWidget(m_server);
    auto *connectedButtons = new QHBoxLayout;
    m_refresh = new QPushButton(L("Actualiser les appareils"), m_connectedBox);
    m_refresh->setObjectName(QStringLiteral("homeRefresh"));
    auto *disconnectButton = new QPushButton(L("Déconnecter"), m_connectedBox);
    disconnectButton->setObjectName(QStringLiteral("homeDisconnect"));
    connectedButtons->addWidget(m_refresh);
    connectedButtons->addWidget(disconnectButton);
    connectedButtons->addStretch(1);
    connectedLayout->addLayout(connectedButtons);
    cardLayout->addWidget(m_connectedBox);
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        // The job gets a QPointer instead of `this`, because it may resume after the page has been
        // deleted.
        QPointer<HomeSettingsView> self(this);
        work([self](Cancellation::Token token) { return refreshJob(self, token); });
    });
    connect(disconnectButton, &QPushButton::clicked, this, &HomeSettingsView::disconnectServer);

    m_form = new QWidget(card);
    QVBoxLayout *formLayout = column(m_form, 20);
    auto *addressBlock = new QWidget(m_form);
    QVBoxLayout *addressLayout = column(addressBlock, 7);
    QLabel *addressTitle = WindowText::label(L("Adresse du serveur"), WindowText::Style::callout, addressBlock);
    addressLayout->addWidget(addressTitle);
    m_address = new QLineEdit(addressBlock);
    m_address->setObjectName(QStringLiteral("homeAddress"));
    m_address->setPlaceholderText(QStringLiteral("https://homeassistant.local:8123"));
    m_address->setAccessibleName(L("Adresse du serveur"));
    addressTitle->setBuddy(m_address);
    addressLayout->addWidget(m_address);
    formLayout->addWidget(addressBlock);

    auto *tokenBlock = new QWidget(m_form);
    QVBoxLayout *tokenLayout = column(tokenBlock, 7);
    QLabel *tokenTitle = WindowText::label(L("Jeton d’accès longue durée"), WindowText::Style::callout, tokenBlock);
    tokenLayout->addWidget(tokenTitle);
    m_token = new QLineEdit(tokenBlock);
    m_token->setObjectName(QStringLiteral("homeToken"));
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setAccessibleName(L("Jeton d’accès longue durée"));
    tokenTitle->setBuddy(m_token);
    tokenLayout->addWidget(m_token);
    QLabel *kept = WindowText::note(L("Conservé dans le trousseau de clés de cet ordinateur."), tokenBlock);
    WindowText::apply(kept, WindowText::Style::caption);
    tokenLayout->addWidget(kept);
    formLayout->addWidget(tokenBlock);

    auto *connectRow = new QHBoxLayout;
    m_connect = new QPushButton(L("Vérifier et connecter"), m_form);
    m_connect->setObjectName(QStringLiteral("homeConnect"));
    WindowText::prominent(m_connect);
    connectRow->addWidget(m_connect);
    connectRow->addStretch(1);
    QAbstractButton *createToken = WindowText::linkButton(L("Créer un jeton"), WindowText::Style::callout, m_form);
    createToken->setObjectName(QStringLiteral("homeCreateToken"));
    connectRow->addWidget(createToken);
    formLayout->addLayout(connectRow);
    formLayout->addWidget(
        disclosure(L("À propos de la connexion"),
                   L("Créez un jeton dans votre profil Home Assistant. Il reste dans le trousseau de clés de "
                     "cet ordinateur, sans être transmis au moteur IA ni à Rublane."),
                   m_form));
    cardLayout->addWidget(m_form);
    // textChanged also fires for changes made in code, so the address set by showEvent() and the
    // token cleared after a connection update the button too.
    connect(m_address, &QLineEdit::textChanged, this, &HomeSettingsView::updateConnectEnabled);
    connect(m_token, &QLineEdit::textChanged, this, &HomeSettingsView::updateConnectEnabled);
    connect(m_connect, &QPushButton::clicked, this, [this] {
        QPointer<HomeSettingsView> self(this);
        // Sent as typed: the hub checks the address and the token itself.
        const QString address = m_address->text();
        const QString token = m_token->text();
        // Both texts are copied at the click, so typing while the job runs does not change what it
        // sends.
        work([self, address, token](Cancellation::Token cancellation) {
            return connectJob(self, address, token, cancellation);
        });
    });
    connect(createToken, &QAbstractButton::clicked, this,
            [] { ExternalLinks::open(QUrl(QStringLiteral("https://www.home-assistant.io/docs/authentication/"))); });

    m_entityBlock = new QWidget(card);
    QVBoxLayout *entityLayout = column(m_entityBlock, 12);
    entityLayout->addWidget(divider(m_entityBlock));
    m_search = new QLineEdit(m_entityBlock);
    m_search->setObjectName(QStringLiteral("homeSearch"));
    m_search->setPlaceholderText(L("Rechercher un appareil"));
    m_search->setClearButtonEnabled(true);
    entityLayout->addWidget(m_search);
    m_entities = new HomeEntityListModel(this);
    // The list shows the filter's rows, not the model's. A row number taken from the view must go
    // through m_filter->sourceRow() before it is used on m_entities.
    m_filter = new HomeEntityFilter(m_entities, this);
    m_delegate = new HomeEntityDelegate(this);
    m_entityList = new QListView(m_entityBlock);
    m_entityList->setObjectName(QStringLiteral("homeEntities"));
    m_entityList->setModel(m_filter);
    m_entityList->setItemDelegate(m_delegate);
    // The view measures one item and reuses its size for the others, so the delegate must give
    // rows the same height.
    m_entityList->setUniformItemSizes(true);
    m_entityList->setSelectionMode(QAbstractItemView::NoSelection);
    m_entityList->setFrameShape(QFrame::NoFrame);
    m_entityList->viewport()->setAutoFillBackground(false);
    m_entityList->setMinimumHeight(260);
    entityLayout->addWidget(m_entityList);
    cardLayout->addWidget(m_entityBlock);
    connect(m_search, &QLineEdit::textChanged, this, &HomeSettingsView::applySearch);
    // The whole row opens its menu: the button drawn on it is the hint.
    connect(m_entityList, &QListView::clicked, this,
            [this](const QModelIndex &index) { openMenuAt(m_entityList->visualRect(index).center()); });
    layout->addWidget(card);

    m_actionsBlock = new QWidget(this);
    QVBoxLayout *actionsLayout = column(m_actionsBlock, 12);
    actionsLayout->addWidget(WindowText::label(L("Vos actions"), WindowText::Style::headline, m_actionsBlock));
    auto *rows = new QWidget(m_actionsBlock);
    m_actionRows = column(rows, 12);
    actionsLayout->addWidget(rows);
    QLabel *consent = WindowText::note(L("Chaque exécution demande votre accord."), m_actionsBlock);
    WindowText::apply(consent, WindowText::Style::caption);
    actionsLayout->addWidget(
        labelWithIcon(QStringLiteral("dialog-password"), QStyle::SP_MessageBoxInformation, consent, m_actionsBlock));
    layout->addWidget(m_actionsBlock);

    m_progress = new QWidget(this);
    m_progress->setObjectName(QStringLiteral("homeProgress"));
    auto *progressLayout = new QHBoxLayout(m_progress);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    auto *spinner = new QProgressBar(m_progress);
    // An equal minimum and maximum make the bar a moving busy indicator, as the jobs report no
    // measurable progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumSize(80, 8);
    progressLayout->addWidget(spinner);
    progressLayout->addWidget(WindowText::label(L("Chargement…"), WindowText::Style::caption, m_progress));
    progressLayout->addStretch(1);
    auto *cancel = new QPushButton(L("Annuler"), m_progress);
    cancel->setObjectName(QStringLiteral("homeCancel"));
    progressLayout->addWidget(cancel);
    connect(cancel, &QPushButton::clicked, this, &HomeSettingsView::cancelJob);
    layout->addWidget(m_progress);

    m_message = WindowText::label(QString(), WindowText::Style::callout, this);
    m_message->setObjectName(QStringLiteral("homeMessage"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    WindowText::secondary(m_message);
    m_messageRow =
        labelWithIcon(QStringLiteral("dialog-information"), QStyle::SP_MessageBoxInformation, m_message, this);
    layout->addWidget(m_messageRow);
    layout->addStretch(1);

    // Both signals run the same full refresh, so it does not matter which of them arrives first.
    connect(&m_hub, &HomeHub::connectedChanged, this, &HomeSettingsView::showConnection);
    connect(&m_hub, &HomeHub::serverChanged, this, &HomeSettingsView::showConnection);
    connect(&m_hub, &HomeHub::actionsChanged, this, &HomeSettingsView::showActions);

    // Opening the page fetches no entities. This block stays hidden until a job passes a list that
    // is not empty to setEntities().
    m_entityBlock->hide();
    m_progress->hide();
    m_messageRow->hide();
    // The signals tell only of later changes, so the hub's present state is drawn once here.
    showConnection();
    showActions();
    updateConnectEnabled();
}

// Cancelling does not wait for the job, which may still be suspended once the page is gone.
// runJob() holds its own share of the Cancellation and checks `self` before it touches the page.
HomeSettingsView::~HomeSettingsView()
{
    if (m_task)
        m_task->cancel();
}

void HomeSettingsView::open()
{
    ZefraWindows::open(identity(), ZefraWindows::titleSource(identity()), ZefraWindows::defaultSize, {}, []() -> QWidget * {
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        // The page follows the width of the view within its own limits of 520 and 900. In a view
        // 1200 wide it stays at 900, and the alignment set below keeps it at the left.
        scroll->setWidgetResizable(true);
        scroll->viewport()->setAutoFillBackground(false);
        auto *page = new HomeSettingsView;
        page->setAutoFillBackground(false);
        scroll->setWidget(page);
        scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return scroll;
    });
}

QString HomeSettingsView::serviceTitle(const QString &service)
{
    if (service == QLatin1String("turn_on"))
        return L("Activer");
    if (service == QLatin1String("turn_off"))
        return L("Désactiver");
    if (service == QLatin1String("open_cover"))
        return L("Ouvrir");
    if (service == QLatin1String("close_cover"))
        return L("Fermer");
    if (service == QLatin1String("stop_cover"))
        return L("Arrêter");
    // A service without a title here keeps its raw name, so "toggle" is shown as "toggle" instead
    // of leaving an empty menu item.
    return service;
}

QString HomeSettingsView::message() const
{
    // isHidden() looks only at the row's own state. isVisible() would also be false while the
    // window around it is not shown, and would lose a message that is set.
    return m_messageRow->isHidden() ? QString() : m_message->text();
}

// A spontaneous hide or show is the window being minimised or restored:
// the page is still there, with its job and what the user typed.
void HomeSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Showing the page again puts the hub's address back and drops an edit that was never sent.
    // The token field is left as it is.
    if (!event->spontaneous())
        m_address->setText(m_hub.server());
}

void HomeSettingsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        cancelJob();
}

// Starts `job` unless another one is running; a request made meanwhile is dropped, not queued.
void HomeSettingsView::work(Job job)
{
    if (m_busy)
        return;
    // The busy state, the empty message and m_task are set before the job is called. A QCoro task
    // runs at once up to its first suspension, so it could already write a message that clearing
    // afterwards would erase.
    setBusy(true);
    setMessage(QString());
    auto cancellation = std::make_shared<Cancellation>();
    m_task = cancellation;
    // `job` is a plain lambda that calls a static coroutine, whose parameters are copied into its
    // own frame. A lambda that was itself a coroutine would lose its captures when `job` is
    // destroyed at the end of this method.
    QCoro::Task<void> task = job(cancellation->token());
    // The returned task is dropped on purpose: a QCoro coroutine runs on to its end without an
    // owner.
    runJob(QPointer<HomeSettingsView>(this), std::move(task), cancellation);
}

// Awaits the job and turns its outcome into page state. An exception thrown before the job's first
// suspension is stored in the task and surfaces at the co_await here, like a later one.
QCoro::Task<void> HomeSettingsView::runJob(QPointer<HomeSettingsView> self, QCoro::Task<void> job,
                                           std::shared_ptr<Cancellation> cancellation)
{
    // Held here so the job's token stays valid until the job has ended.
    (void)cancellation;
    // Stays empty after success and after a cancellation, so neither replaces the message on the
    // page.
    std::optional<QString> failure;
    try {
        co_await std::move(job);
    } catch (const CancellationError &) {
    } catch (const BridgeError &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure)
        self->setMessage(*failure);
    // Reached after success, a reported failure and a cancellation alike. m_task keeps pointing to
    // the finished job until the next work() replaces it, so cancelling then stops nothing.
    self->setBusy(false);
}

QCoro::Task<void> HomeSettingsView::connectJob(QPointer<HomeSettingsView> self, QString address, QString token,
                                               Cancellation::Token cancellation)
{
    // The hub is taken from the page before the first suspension, while `self` is known to be set;
    // after the co_await it has to be checked again.
    HomeHub &hub = self->m_hub;
    QList<HomeEntity> entities = co_await hub.connect(address, token, cancellation);
    if (!self)
        co_return;
    self->setEntities(std::move(entities));
    // The token is wiped only once the connection has succeeded. If hub.connect() throws, this
    // line is not reached and the user can try again without pasting it anew.
    self->m_token->clear();
}

QCoro::Task<void> HomeSettingsView::refreshJob(QPointer<HomeSettingsView> self, Cancellation::Token cancellation)
{
    HomeHub &hub = self->m_hub;
    QList<HomeEntity> entities = co_await hub.entities(cancellation);
    // Catches a cancellation that came too late to interrupt the hub's call. Without it, a list
    // fetched just before a disconnection could refill the page that disconnectServer() has
    // emptied.
    cancellation.throwIfCancelled();
    if (!self)
        co_return;
    self->setEntities(std::move(entities));
}

// Runs the stored action with this id and shows the hub's reply as the page's message. The
// approval and the run are given the same token, so one cancellation is signalled to both.
QCoro::Task<void> HomeSettingsView::performJob(QPointer<HomeSettingsView> self, QString id,
                                               Cancellation::Token cancellation)
{
    HomeHub &hub = self->m_hub;
    const QString reply = co_await hub.run(id, HomeHub::defaultApproval(cancellation), cancellation);
    if (!self)
        co_return;
    self->setMessage(reply);
}

// Only asks the job to stop. The page stays busy until runJob() sees the job end, so a new job
// cannot overlap one that is still finishing.
void HomeSettingsView::cancelJob()
{
    if (m_task)
        m_task->cancel();
}

void HomeSettingsView::setBusy(bool busy)
{
    m_busy = busy;
    m_progress->setVisible(busy);
    m_refresh->setEnabled(!busy);
    updateConnectEnabled();
    // The rows are rebuilt by showActions() and no list of them is kept, so their buttons are
    // found by object name, which must match the one set there. The buttons that remove an action
    // or disconnect stay enabled during a job.
    for (QPushButton *run : findChildren<QPushButton *>(QStringLiteral("homeRun")))
        run->setEnabled(!busy);
}

void HomeSettingsView::setMessage(const QString &text)
{
    m_message->setText(text);
    m_messageRow->setVisible(!text.isEmpty());
}

void HomeSettingsView::setEntities(QList<HomeEntity> entities)
{
    m_entities->setEntities(std::move(entities), AppLanguage::locale());
    // Applies the text still in the search field to the new list, so a refresh keeps the user's
    // search.
    applySearch();
    // Tests the unfiltered list. A search without a match leaves the view empty, but the block and
    // the search field must stay so that the text can be changed.
    m_entityBlock->setVisible(!m_entities->entities().isEmpty());
}

void HomeSettingsView::applySearch()
{
    m_filter->setSearch(m_search->text(), AppLanguage::locale());
}

// The job is cancelled first, so that it is told to stop before the hub disconnects. The badge and
// the form are not touched here, as they follow the hub's signals.
void HomeSettingsView::disconnectServer()
{
    cancelJob();
    m_hub.disconnect();
    setEntities({});
    m_token->clear();
}

void HomeSettingsView::showConnection()
{
    const bool connected = m_hub.connected();
    m_badge->setVisible(connected);
    m_connectedBox->setVisible(connected);
    m_form->setVisible(!connected);
    // Only the label is updated. The address field is filled in showEvent(), so a hub signal does
    // not overwrite what the user is typing.
    m_server->setText(m_hub.server());
}

void HomeSettingsView::updateConnectEnabled()
{
    // Trimming serves this test only: a token of three spaces keeps the button off, but the job
    // receives the text untrimmed.
    m_connect->setEnabled(!m_busy && !m_address->text().trimmed().isEmpty() && !m_token->text().trimmed().isEmpty());
}

void HomeSettingsView::showActions()
{
    // takeAt() returns null once the layout is empty, which ends the loop. A layout item does not
    // own its widget, so both have to be disposed of.
    while (QLayoutItem *item = m_actionRows->takeAt(0)) {
        // This rebuild may be running inside the click of a row's own remove button, through the
        // hub's actionsChanged. Deleting the row at once would destroy the button while it is
        // still emitting its signal.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    QWidget *rows = m_actionRows->parentWidget();
    int shown = 0;
    for (const HomeAction &action : m_hub.actions()) {
        // The page configures Home Assistant only: actions with an entity.
        if (!action.entity)
            continue;
        ++shown;
        auto *row = new QFrame(rows);
        row->setObjectName(QStringLiteral("homeActionRow"));
        row->setFrameShape(QFrame::StyledPanel);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(12);
        QLabel *icon = iconLabel(action.shortcut ? QStringLiteral("go-home") : QStringLiteral("network-wired"),
                                 action.shortcut ? QStyle::SP_DirHomeIcon : QStyle::SP_DriveNetIcon, row);
        // Replaces the width set by iconLabel(), so that the names start at the same place in each
        // row.
        icon->setFixedWidth(26);
        layout->addWidget(icon);
        auto *name = new ClampedLabel(2, row);
        name->setObjectName(QStringLiteral("homeActionName"));
        name->setText(action.name);
        layout->addWidget(name, 1);
        auto *run =
            new QPushButton(themed(QStringLiteral("media-playback-start"), QStyle::SP_MediaPlay, row), QString(), row);
        run->setObjectName(QStringLiteral("homeRun"));
        run->setToolTip(L("Exécuter"));
        run->setAccessibleName(L("Exécuter"));
        // The actions can change during a job, so a new row takes the current state;
        // setBusy(false) enables it later.
        run->setEnabled(!m_busy);
        layout->addWidget(run);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("homeRemove"));
        remove->setIcon(themed(QStringLiteral("list-remove"), QStyle::SP_DialogDiscardButton, remove));
        remove->setAutoRaise(true);
        remove->setToolTip(L("Retirer"));
        remove->setAccessibleName(L("Retirer"));
        layout->addWidget(remove);
        // The hub runs an action by its text id and removes it by its QUuid. Both are copied into
        // the lambdas, since `action` is only a reference that ends with the loop pass.
        const QString id = RecordJson::uuidText(action.id);
        const QUuid uuid = action.id;
        connect(run, &QPushButton::clicked, this, [this, id] {
            QPointer<HomeSettingsView> self(this);
            work([self, id](Cancellation::Token token) { return performJob(self, id, token); });
        });
        // Goes straight to the hub without work(), so it also takes effect while a job is running.
        connect(remove, &QToolButton::clicked, this, [this, uuid] { m_hub.remove(uuid); });
        m_actionRows->addWidget(row);
    }
    // Counts rows, not actions: with three actions of which one has an entity, `shown` is 1 and
    // the block appears. With none, its title and consent note are hidden as well.
    m_actionsBlock->setVisible(shown > 0);
}

// `row` counts in the filtered list as shown. Choosing an item adds an action to the hub; the new
// row comes from actionsChanged, not from here.
QMenu *HomeSettingsView::serviceMenu(int row)
{
    const int sourceRow = m_filter->sourceRow(row);
    // A copy, because the items are triggered after this method has returned, when a refresh may
    // have replaced the model's list.
    const HomeEntity entity = m_entities->entity(sourceRow);
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("homeServiceMenu"));
    // The menu is a child of the page, so without this a closed menu would stay in memory until
    // the page is deleted.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const QString &service : entity.services()) {
        QString title = serviceTitle(service);
        // A single ampersand in a menu text marks a shortcut key and is not drawn, so "A & B" is
        // passed as "A && B". The title is a local copy because replace() changes it in place.
        QAction *item = menu->addAction(title.replace(QLatin1Char('&'), QStringLiteral("&&")));
        connect(item, &QAction::triggered, this, [this, entity, service] {
            HomeAction action;
            // Asks for the title again, without the doubled ampersands. For turn_on and an entity
            // named Salon, the French name is "Activer · Salon".
            action.name = serviceTitle(service) + QStringLiteral(" · ") + entity.name();
            action.entity = entity.id();
            action.service = service;
            m_hub.add(action);
        });
    }
    return menu;
}

// `position` is in the viewport's coordinates. A point below the last row has no valid index and
// opens nothing.
void HomeSettingsView::openMenuAt(const QPoint &position)
{
    const QModelIndex index = m_entityList->indexAt(position);
    if (!index.isValid())
        return;
    QMenu *menu = serviceMenu(index.row());
    // The button is drawn by the delegate and is no widget, so its place is computed from the
    // row's rectangle. The menu opens under it wherever in the row the click landed.
    const QRect button = m_delegate->buttonRect(m_entityList->visualRect(index), m_entityList);
    // popup() returns at once, unlike exec(), so the menu must outlive this call and delete itself
    // on closing.
    menu->popup(m_entityList->viewport()->mapToGlobal(button.bottomLeft()));
}
