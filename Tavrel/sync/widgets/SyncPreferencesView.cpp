/*
 * Builds the sync settings page and mirrors in it the sync engine, its folder and the network
 * monitor. User actions go to the engine or the folder as requests; change signals from all three
 * lead to showState, which reads the shown values afresh instead of tracking differences. The
 * engine and the monitor are held by reference and must outlive the page. The store is a guarded
 * pointer, handed to the engine when the page is shown.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/sync/widgets/SyncPreferencesView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/FolderChooser.h"
#include "Tavrel/computer/widgets/DialogFolderChooser.h"
#include "Tavrel/pane/widgets/PaneSpinner.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/ZefraNetwork.h"

#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Added to a count of seconds from 2001 to get Unix time: 0 becomes 978307200, midnight UTC on 1
// January 2001.
constexpr qint64 secondsFrom1970To2001 = 978307200;

// The constructor casts the box's layout back to QVBoxLayout without a check, so another layout
// type here would have to change there too.
QGroupBox *syncSection(const QString &title)
{
    auto *box = title.isEmpty() ? WindowText::untitledGroup() : new QGroupBox(title);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    return box;
}

// An icon before a text, as a label with a symbol.
QWidget *syncIconLine(const QString &icon, const QString &text, WindowText::Style style, bool secondary)
{
    auto *line = new QWidget;
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *symbol = new QLabel;
    // The icon follows the text size: 12 beside a caption, 14 beside any other style.
    const int edge = style == WindowText::Style::caption ? 12 : 14;
    symbol->setPixmap(secondary ? TavrelIcons::secondaryIcon(icon).pixmap(edge, edge)
                                : TavrelIcons::pixmap(icon, QSize(edge, edge)));
    row->addWidget(symbol);
    QLabel *label = WindowText::label(text, style);
    if (secondary)
        WindowText::secondary(label);
    row->addWidget(label);
    row->addStretch(1);
    return line;
}

// Under the folder on the page, and above the view in the folder dialog.
QString folderExplanation()
{
    return L("Tavrel écrit ses données dans le dossier choisi ; votre outil de synchronisation de fichiers le tient "
             "à jour sur vos autres ordinateurs.");
}

} // namespace

SyncPreferencesView::SyncPreferencesView(AssistantStore *store, FolderSync *sync, ZefraNetwork *network,
                                             QWidget *parent)
    : QWidget(parent), m_store(store), m_sync(sync ? *sync : FolderSync::shared()),
      m_network(network ? *network : ZefraNetwork::shared())
{
    // Lookups by object name must use this text, which differs from the class name.
    setObjectName(QStringLiteral("ICloudPreferencesView"));
    auto *column = ScrollingPage::install(this);
    column->setContentsMargins(12, 20, 12, 24);
    column->setSpacing(16);

    QGroupBox *folderBox = syncSection(L("Dossier de synchronisation"));
    auto *folderLayout = static_cast<QVBoxLayout *>(folderBox->layout());
    m_toggle = new QCheckBox(L("Synchroniser Tavrel"));
    folderLayout->addWidget(m_toggle);
    auto *folderRow = new QHBoxLayout;
    folderRow->addWidget(WindowText::label(L("Dossier")));
    m_folder = WindowText::label(QString());
    m_folder->setObjectName(QStringLiteral("syncFolderPath"));
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_folder->setWordWrap(true);
    folderRow->addWidget(m_folder, 1);
    m_choose = new QPushButton(L("Choisir…"));
    folderRow->addWidget(m_choose);
    folderLayout->addLayout(folderRow);
    folderLayout->addWidget(WindowText::note(folderExplanation()));
    folderLayout->addWidget(WindowText::note(L("Lecture et envoi toutes les 10 minutes. Les modifications sont "
                                               "enregistrées immédiatement sur cet ordinateur.")));
    // Spinner and caption share one container, so showState hides the whole line with one call.
    m_connecting = new QWidget;
    auto *connectingRow = new QHBoxLayout(m_connecting);
    connectingRow->setContentsMargins(0, 0, 0, 0);
    connectingRow->addWidget(new PaneSpinner(12));
    m_connectingText = WindowText::label(L("Connexion au dossier de synchronisation…"), WindowText::Style::caption);
    connectingRow->addWidget(m_connectingText);
    connectingRow->addStretch(1);
    folderLayout->addWidget(m_connecting);
    m_ready = syncIconLine(QStringLiteral("emblem-ok"), L("Dossier de synchronisation prêt"),
                           WindowText::Style::caption, true);
    folderLayout->addWidget(m_ready);
    column->addWidget(folderBox);

    QGroupBox *itemsBox = syncSection(L("Éléments synchronisés"));
    auto *itemsLayout = static_cast<QVBoxLayout *>(itemsBox->layout());
    // A plain line, not a check box: this page offers no way to leave these items out, unlike the
    // two kinds below.
    itemsLayout->addWidget(syncIconLine(QStringLiteral("object-select"), L("Conversations, projets et agents"),
                                        WindowText::Style::body, false));
    m_preferences = new QCheckBox(L("Personnalisation"));
    itemsLayout->addWidget(m_preferences);
    m_usage = new QCheckBox(L("Statistiques d’utilisation"));
    itemsLayout->addWidget(m_usage);
    column->addWidget(itemsBox);

    QGroupBox *passBox = syncSection(QString());
    auto *passLayout = static_cast<QVBoxLayout *>(passBox->layout());
    passLayout->addWidget(WindowText::note(
        L("Les connexions aux comptes, autorisations et tâches programmées restent sur chaque ordinateur.")));
    auto *passRow = new QHBoxLayout;
    m_busy = new PaneSpinner(12);
    passRow->addWidget(m_busy);
    m_status = WindowText::label(QString(), WindowText::Style::caption);
    m_status->setObjectName(QStringLiteral("syncStatus"));
    m_status->setWordWrap(true);
    passRow->addWidget(m_status, 1);
    // Keeps the button at its own width while no status is shown.
    passRow->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_syncNow = new QPushButton(L("Synchroniser maintenant"));
    passRow->addWidget(m_syncNow);
    passLayout->addLayout(passRow);
    m_lastSync = WindowText::note(QString());
    m_lastSync->setObjectName(QStringLiteral("lastSync"));
    passLayout->addWidget(m_lastSync);
    column->addWidget(passBox);
    column->addStretch(1);

    // The switch never writes the engine's state: it asks, then shows what
    // the engine decided.
    connect(m_toggle, &QCheckBox::clicked, this, [this](bool on) {
        // Runs for a click only. setChecked in showState does not emit clicked, so a refresh never
        // comes back here as a request.
        m_sync.setEnabled(on);
        // The box has already flipped itself by now; if the engine kept its old state, this puts
        // the box back.
        showState();
    });
    connect(m_choose, &QPushButton::clicked, this, &SyncPreferencesView::chooseFolder);
    connect(m_preferences, &QCheckBox::clicked, this, [this](bool on) { m_sync.setIncludePreferences(on); });
    connect(m_usage, &QCheckBox::clicked, this, [this](bool on) { m_sync.setIncludeUsage(on); });
    // Detached, so the click handler need not wait for the pass; the page follows it through the
    // engine's changed signal.
    connect(m_syncNow, &QPushButton::clicked, this, [this] { Async::detach(m_sync.synchronize(true)); });
    // Three sources, because showState also reads the chosen path from the folder object and the
    // online state from the monitor.
    connect(&m_sync, &FolderSync::changed, this, &SyncPreferencesView::showState);
    connect(&m_sync.syncFolder(), &SyncFolder::changed, this, &SyncPreferencesView::showState);
    connect(&m_network, &ZefraNetwork::onlineChanged, this, &SyncPreferencesView::showState);
    // Watching starts after the connections are made, so a change reported at once is not missed.
    // showState then fills the labels that were built empty.
    m_network.watch();
    showState();
}

QString SyncPreferencesView::lastSuccessText(std::optional<double> secondsSince2001)
{
    if (!secondsSince2001)
        return L("Aucune synchronisation réussie pour le moment.");
    // The sum is in seconds and the call takes milliseconds: 0.5 gives 978307200.5 s, hence
    // 978307200500 ms. The resulting date and time are in the computer's local zone.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64((*secondsSince2001 + secondsFrom1970To2001) * 1000.0));
    const QLocale locale = AppLanguage::locale();
    // The abbreviated date: day, short month name and year, in the order and
    // spelling of the language.
    QString datePattern = locale.dateFormat(QLocale::LongFormat);
    // A pattern such as "dddd d MMMM yyyy" becomes "d MMM yyyy" after this line and the next.
    datePattern.replace(QLatin1String("MMMM"), QLatin1String("MMM"));
    // The longest form goes first: removing the bare "dddd" from "dddd, MMMM d" would leave the
    // comma and space behind.
    datePattern.remove(QLatin1String("dddd, ")).remove(QLatin1String("dddd ")).remove(QLatin1String("dddd"));
    // Trimming drops the space that remains when the weekday stood at the end of the pattern.
    const QString date = locale.toString(when.date(), datePattern.trimmed());
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    return L("Dernière synchronisation réussie : %@", date + QStringLiteral(" ") + time);
}

// Attaching happens here rather than in the constructor, so a page that is built but never shown
// does not touch the engine's store. It runs again at each showing, which means attach gets the
// same store repeatedly.
void SyncPreferencesView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_store)
        m_sync.attach(m_store);
}

void SyncPreferencesView::chooseFolder()
{
    // A chooser set as current takes precedence; the dialog is used only when there is none.
    FolderChooser *chooser = FolderChooser::current();
    if (!chooser)
        chooser = &DialogFolderChooser::shared();
    // The last value is the folder chosen so far, or an empty text when there is none.
    const std::optional<QString> path =
        chooser->chooseFolder({L("Choisir le dossier de synchronisation"), folderExplanation(),
                               m_sync.syncFolder().chosen().value_or(QString())});
    // No path, an empty one or the folder already in use changes nothing, so choose is called only
    // for a real change. With no folder chosen yet, the comparison is false and any path given
    // goes through.
    if (!path || path->isEmpty() || m_sync.syncFolder().chosen() == path)
        return;
    m_sync.syncFolder().choose(*path);
    showState();
}

void SyncPreferencesView::showState()
{
    m_toggle->setChecked(m_sync.enabled());
    const std::optional<QString> chosen = m_sync.syncFolder().chosen();
    m_folder->setText(chosen ? *chosen : L("Aucun dossier choisi"));
    m_connecting->setVisible(m_sync.connecting());
    // Readiness needs folder() from the engine as well as the switch; a chosen path alone only
    // fills the label above.
    m_ready->setVisible(m_sync.enabled() && m_sync.folder().has_value());
    m_preferences->setChecked(m_sync.includePreferences());
    m_usage->setChecked(m_sync.includeUsage());
    m_busy->setVisible(m_sync.busy());
    m_status->setVisible(m_sync.status().has_value());
    m_status->setText(m_sync.status().value_or(QString()));
    // All four conditions must hold. Losing the network, for example, disables the button through
    // onlineChanged even though nothing in the engine changed.
    m_syncNow->setEnabled(m_sync.enabled() && !m_sync.busy() && m_network.online() && m_sync.folder().has_value());
    // With no successful pass yet, the text says so, which is why this line is never hidden as the
    // status is.
    m_lastSync->setText(lastSuccessText(m_sync.lastSuccessfulSync()));
}
