/*
 * Builds the three-page welcome and decides when it is presented. The constructor creates the
 * pages, then setPage() drives the stack, the counter and the buttons from m_page alone. Choices
 * on the pages are saved at once in the preferences or lead to a settings section, so leaving
 * early loses none of them. The main button walks forward and on the last page calls begin(),
 * which may pick the automatic engine before closing. The TavrelOnboarding functions guard the
 * presentation with a stored completed key.
 */
#include "Tavrel/services/widgets/TavrelWelcomeView.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/TavrelMark.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Outer width in pixels, with the view's margins included; sizeHint() and the window opened by
// show() both use it.
constexpr int preferredWidth = 660;

QLabel *title(const QString &content)
{
    QLabel *label = PlainLabel::make(content, QPalette::WindowText, 1.35);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QPushButton *glassButton(const QString &label)
{
    auto *button = new QPushButton(label);
    // Inside a QDialog an auto-default button takes over the default role when focused, and Return
    // would then press it instead of the main button.
    button->setAutoDefault(false);
    return button;
}

// Stacks the items from the top. A button gets a row with a stretch after it so that it keeps its
// natural width, while other items span the page. The layouts make the page the parent of the
// items.
QWidget *column(const QList<QWidget *> &items)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    for (QWidget *item : items) {
        if (qobject_cast<QPushButton *>(item)) {
            auto *row = new QHBoxLayout;
            row->addWidget(item);
            row->addStretch(1);
            layout->addLayout(row);
        } else {
            layout->addWidget(item);
        }
    }
    // Takes up the spare height, so a page shorter than the tallest one stays at the top instead
    // of spreading its items.
    layout->addStretch(1);
    return page;
}

QWidget *symbolLine(const QString &icon, const QString &content)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 0);
    auto *symbol = new QLabel;
    symbol->setPixmap(TavrelIcons::pixmap(icon, QSize(16, 16)));
    layout->addWidget(symbol);
    layout->addWidget(PlainLabel::make(content), 1);
    return row;
}

} // namespace

TavrelWelcomeView::TavrelWelcomeView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("TavrelWelcomeView"));
    setMinimumWidth(560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(22);

    auto *header = m_header = new QHBoxLayout;
    auto *mark = new TavrelMark;
    mark->setFixedSize(52, 52);
    header->addWidget(mark);
    auto *name = new QLabel(QStringLiteral("Tavrel"));
    QFont large = name->font();
    // Scales with the user's font: 10 pt becomes 22 pt.
    large.setPointSizeF(large.pointSizeF() * 2.2);
    large.setWeight(QFont::Medium);
    name->setFont(large);
    header->addWidget(name);
    header->addStretch(1);
    m_counter = PlainLabel::make(QString(), QPalette::PlaceholderText);
    m_counter->setObjectName(QStringLiteral("pageCounter"));
    m_counter->setWordWrap(false);
    header->addWidget(m_counter);
    layout->addLayout(header);

    m_pages = new QStackedWidget;
    m_pages->addWidget(firstPage());
    m_pages->addWidget(secondPage());
    m_pages->addWidget(thirdPage());
    auto *scroll = new QScrollArea;
    // The stack follows the viewport's width, so the texts wrap to it, and scrolling starts once
    // the page needs more height than there is.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(m_pages);
    layout->addWidget(scroll, 1);

    auto *buttons = m_buttons = new QHBoxLayout;
    m_later = new QPushButton(L("Plus tard"));
    m_later->setObjectName(QStringLiteral("later"));
    m_later->setAutoDefault(false);
    m_back = new QPushButton(L("Précédent"));
    m_back->setObjectName(QStringLiteral("previous"));
    m_back->setAutoDefault(false);
    m_main = new QPushButton;
    m_main->setObjectName(QStringLiteral("mainButton"));
    m_main->setDefault(true);
    buttons->addWidget(m_later);
    buttons->addStretch(1);
    buttons->addWidget(m_back);
    buttons->addWidget(m_main);
    layout->addLayout(buttons);

    connect(m_later, &QPushButton::clicked, this, [this] { zefraDismiss(this); });
    connect(m_back, &QPushButton::clicked, this, [this] { setPage(m_page - 1); });
    // Pages count from 0, so 2 is the last one; there the same button finishes instead of moving
    // on.
    connect(m_main, &QPushButton::clicked, this, [this] {
        if (m_page >= 2)
            begin();
        else
            setPage(m_page + 1);
    });
    if (m_store)
        connect(m_store, &AssistantStore::availabilityChanged, this, &TavrelWelcomeView::showAvailability);
    // Comes last because setPage() touches the stack, the counter and the buttons, which must all
    // exist by then. It also gives the main button its first text.
    setPage(0);
}

// Adds up the height by hand so that the tallest page fits without scrolling and the hint stays
// the same from page to page. With margins of 30 and spacing of 22 it is 104 plus the header, the
// tallest page and the button row.
QSize TavrelWelcomeView::sizeHint() const
{
    const auto *column = static_cast<const QBoxLayout *>(layout());
    const QMargins margins = column->contentsMargins();
    // 660 less 30 on each side leaves 600 for the pages.
    const int inner = preferredWidth - margins.left() - margins.right();
    int tallest = 0;
    for (int i = 0; i < m_pages->count(); ++i) {
        const QLayout *pageLayout = m_pages->widget(i)->layout();
        // Wrapped texts need more lines in a narrow column, so a layout that can is asked for its
        // height at the real inner width; its plain hint could assume another width.
        tallest = std::max(tallest, pageLayout->hasHeightForWidth() ? pageLayout->totalHeightForWidth(inner)
                                                                    : pageLayout->totalSizeHint().height());
    }
    return {preferredWidth, margins.top() + m_header->sizeHint().height() + column->spacing() + tallest +
                                column->spacing() + m_buttons->sizeHint().height() + margins.bottom()};
}

QWidget *TavrelWelcomeView::firstPage()
{
    m_availability = PlainLabel::make(QString(), QPalette::PlaceholderText);
    m_availability->setObjectName(QStringLiteral("availability"));
    // Sets the first text; availabilityChanged only brings later changes.
    showAvailability();
    m_policy = new QComboBox;
    m_policy->setObjectName(QStringLiteral("policyPicker"));
    for (const AutomaticRoutingPolicy &policy : AutomaticRoutingPolicy::allCases())
        m_policy->addItem(policy.title(), policy.rawValue());
    const QString stored = Preferences::standard().stringValue(
        QString::fromLatin1(AutomaticRoutingPolicy::preferenceKey), QStringLiteral("balanced"));
    // A stored value that matches no item gives -1 and leaves the picker blank.
    m_policy->setCurrentIndex(m_policy->findData(stored));
    // Runs only for a pick by the user, so restoring the stored policy above does not write it
    // again. The detail line has to be refreshed here by hand.
    connect(m_policy, &QComboBox::activated, this, [this](int index) {
        Preferences::standard().set(QString::fromLatin1(AutomaticRoutingPolicy::preferenceKey),
                                    m_policy->itemData(index).toString());
        showPolicyDetail();
    });
    auto *policyRow = new QWidget;
    auto *policyLayout = new QHBoxLayout(policyRow);
    policyLayout->setContentsMargins(0, 0, 0, 0);
    auto *policyLabel = new QLabel(L("Mode Auto"));
    policyLabel->setBuddy(m_policy);
    policyLayout->addWidget(policyLabel);
    policyLayout->addWidget(m_policy);
    policyLayout->addStretch(1);
    m_policyDetail = PlainLabel::make(QString(), QPalette::PlaceholderText);
    m_policyDetail->setObjectName(QStringLiteral("policyDetail"));
    // Reads m_policy and writes m_policyDetail, so it can run only once both exist and the stored
    // policy is selected.
    showPolicyDetail();
    QPushButton *connect = glassButton(L("Connecter un service…"));
    connect->setObjectName(QStringLiteral("connectService"));
    // The local button named connect hides the member function, hence the qualified call.
    QObject::connect(connect, &QPushButton::clicked, this,
                     [this] { ZefraWindows::settings(m_store, SettingsSection::connections); });
    return column(
        {title(L("Choisissez votre manière de travailler.")), m_availability, policyRow, m_policyDetail, connect,
         PlainLabel::make(L("Aucun compte externe n’est connecté automatiquement. Les abonnements et quotas restent "
                            "gérés par chaque fournisseur."),
                          QPalette::PlaceholderText, 0.85)});
}

QWidget *TavrelWelcomeView::secondPage()
{
    QPushButton *permissions = glassButton(L("Voir les permissions…"));
    permissions->setObjectName(QStringLiteral("showPermissions"));
    connect(permissions, &QPushButton::clicked, this,
            [this] { ZefraWindows::settings(m_store, SettingsSection::actions); });
    QPushButton *notifications = glassButton(L("Activer les notifications"));
    notifications->setObjectName(QStringLiteral("enableNotifications"));
    connect(notifications, &QPushButton::clicked, this, [this] {
        if (m_store)
            m_store->setNotifications(true);
        // Written outside the check, so the choice is saved even when there is no store.
        Preferences::standard().set(QStringLiteral("notifications"), true);
        CompletionNotifier::shared().enable();
    });
    return column(
        {title(L("Vous gardez la main.")),
         PlainLabel::make(L("Les actions sur l’ordinateur demandent votre accord selon le mode de permissions choisi. "
                            "Vous pouvez autoriser une action une fois ou mémoriser une règle précise."),
                          QPalette::PlaceholderText),
         permissions, notifications,
         PlainLabel::make(L("Ces autorisations restent facultatives et peuvent être modifiées plus tard."),
                          QPalette::PlaceholderText, 0.85)});
}

QWidget *TavrelWelcomeView::thirdPage()
{
    QPushButton *sync = glassButton(L("Configurer la synchronisation…"));
    sync->setObjectName(QStringLiteral("configureSync"));
    connect(sync, &QPushButton::clicked, this, [this] { ZefraWindows::settings(m_store, SettingsSection::sync); });
    return column({title(L("Retrouvez vos échanges.")),
                   PlainLabel::make(
                       L("Vos conversations, projets et statistiques restent sur cet ordinateur. Vous pouvez choisir "
                         "la synchronisation dans les paramètres."),
                       QPalette::PlaceholderText),
                   sync,
                   symbolLine(QStringLiteral("utilities-terminal"), L("Ctrl+K : actions, modèles et conversations")),
                   symbolLine(QStringLiteral("tavrel-bolt"),
                              L("%@ : accès rapide depuis les autres apps", TavrelQuickAccess::keyText()))});
}

void TavrelWelcomeView::setPage(int page)
{
    // Keeps the index valid whatever the caller passes: -1 becomes 0 and 3 becomes 2. The counter
    // shows it from 1, so index 2 reads "3 / 3".
    m_page = std::clamp(page, 0, 2);
    m_pages->setCurrentIndex(m_page);
    m_counter->setText(QString::number(m_page + 1) + QStringLiteral(" / 3"));
    m_back->setVisible(m_page > 0);
    m_main->setText(m_page == 2 ? L("Commencer") : L("Continuer"));
}

void TavrelWelcomeView::begin()
{
    // With no engine available the store's current choice is left as it is; the view closes either
    // way.
    if (m_store && !m_store->availableEngines().isEmpty())
        m_store->chooseAutomaticEngine();
    zefraDismiss(this);
}

void TavrelWelcomeView::keyPressEvent(QKeyEvent *event)
{
    // Return or Enter that the focused child did not handle arrives here and acts as the main
    // button, including begin() on the last page. Returning without the base class leaves the
    // event accepted, so it does not travel on to a parent.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_main->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TavrelWelcomeView::showPolicyDetail()
{
    // When the picker's data names no policy, the text of balanced is shown, the same policy
    // firstPage() falls back to.
    const AutomaticRoutingPolicy policy = AutomaticRoutingPolicy::fromRawValue(m_policy->currentData().toString())
                                              .value_or(AutomaticRoutingPolicy::balanced);
    m_policyDetail->setText(policy.detail());
}

void TavrelWelcomeView::showAvailability()
{
    // Without a store the line keeps the empty text it was created with.
    if (!m_store)
        return;
    m_availability->setText(m_store->available()
                                ? L("Le modèle local est prêt sur cet ordinateur. Vous pouvez aussi connecter vos "
                                    "services personnels.")
                                : m_store->availabilityText());
}

namespace TavrelOnboarding {

bool completed()
{
    return Preferences::standard().boolValue(QString::fromLatin1(completedKey));
}

// Presents the welcome only under a shipped identifier, while the completed key is unset and while
// the privacy lock is off. The key is not written here, so a call refused because of the lock
// leaves a later one free to present it.
void presentIfNeeded(AssistantStore *store)
{
    if (!BundleInfo::isShippedIdentifier() || completed() || TavrelPrivacy::shared().locked())
        return;
    show(store);
}

// Opens the welcome with none of the checks above, so it can be shown again after completion. The
// view never writes the completed key itself; that is left to the callback handed to open().
void show(AssistantStore *store)
{
    ZefraWindows::open(
        QStringLiteral("onboarding"), [] { return L("Bienvenue dans Tavrel"); }, QSize(preferredWidth, 0),
        [] { Preferences::standard().set(QString::fromLatin1(completedKey), true); },
        [store]() -> QWidget * { return new TavrelWelcomeView(store); });
}

} // namespace TavrelOnboarding
