/*
 * Builds the updates page once, then repaints its changing parts from the state of the update
 * manager. The buttons call the manager directly, and its changed() signal leads back to
 * refresh(), which reads everything anew instead of tracking single changes. The release box and
 * the package part inside it appear in stages: first when a newer release is known, then when its
 * download is verified. The automatic-check box goes the other way: it is read once and then
 * writes the preference.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/updates/widgets/TavrelUpdatesView.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/updates/TavrelUpdates.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The date has a fixed pattern chosen by language, while the time follows the locale's short
// format. 5 March 2025 starts with "Mar 5, 2025" in an English locale and with "5 mars 2025" in a
// French one. The conversion to local time comes first, since the calendar day can differ from the
// stored one.
QString lastCheckText(const QDateTime &date)
{
    const QLocale locale = AppLanguage::locale();
    const QDateTime local = date.toLocalTime();
    const QString day =
        locale.language() == QLocale::English ? QStringLiteral("MMM d, yyyy") : QStringLiteral("d MMM yyyy");
    return locale.toString(local.date(), day) + QLatin1Char(' ') +
           locale.toString(local.time(), locale.timeFormat(QLocale::ShortFormat));
}

} // namespace

// Creates every widget that refresh() later shows, hides or fills, so none of these pointers may
// still be null when refresh() first runs. A null `updates` selects the shared manager, which the
// page does not own.
TavrelUpdatesView::TavrelUpdatesView(TavrelUpdates *updates, QWidget *parent)
    : QWidget(parent), m_updates(updates ? updates : &TavrelUpdates::shared()),
      m_configured(TavrelUpdates::configured())
{
    setObjectName(QStringLiteral("TavrelUpdatesView"));
    auto *stack = ScrollingPage::install(this);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(20);

    auto *updatesBox = new QGroupBox(L("Mises à jour"));
    auto *updatesLayout = new QVBoxLayout(updatesBox);
    updatesLayout->setSpacing(8);
    auto *versionRow = new QHBoxLayout;
    versionRow->addWidget(new QLabel(L("Version installée")));
    versionRow->addStretch(1);
    auto *version = new QLabel(installedVersion());
    version->setObjectName(QStringLiteral("installedVersion"));
    // A QLabel otherwise detects rich text by itself; the version has to appear as written.
    version->setTextFormat(Qt::PlainText);
    versionRow->addWidget(version);
    updatesLayout->addLayout(versionRow);

    m_automatic = new QCheckBox(L("Rechercher automatiquement les mises à jour"));
    m_automatic->setObjectName(QStringLiteral("automaticChecks"));
    // An unconfigured build shows the box unticked whatever the stored preference says, and leaves
    // that preference untouched.
    m_automatic->setChecked(m_configured && TavrelUpdates::automaticallyChecks());
    // Without the publisher's feed settings an automatic check could only
    // ever fail.
    m_automatic->setEnabled(m_configured);
    // Connected after setChecked(), so that showing the stored state neither writes the preference
    // again nor starts a check.
    connect(m_automatic, &QCheckBox::toggled, this, &TavrelUpdatesView::automaticToggled);
    updatesLayout->addWidget(m_automatic);
    updatesLayout->addWidget(PlainLabel::caption(
        L("Au maximum une vérification automatique par jour, lorsque l’ordinateur est connecté. Aucun compte, "
          "identifiant d’appareil ou contenu de conversation n’est envoyé.")));

    // The bar and the text share a widget of their own, so that refresh() can remove both with one
    // call and leave no gap in the layout.
    m_statusRow = new QWidget;
    m_statusRow->setObjectName(QStringLiteral("statusRow"));
    auto *statusLayout = new QHBoxLayout(m_statusRow);
    statusLayout->setContentsMargins(0, 4, 0, 0);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("progress"));
    // An empty range makes the bar a moving busy indicator, as no percentage is shown here.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 8);
    statusLayout->addWidget(m_progress);
    m_status = PlainLabel::make();
    m_status->setObjectName(QStringLiteral("status"));
    statusLayout->addWidget(m_status, 1);
    updatesLayout->addWidget(m_statusRow);

    m_lastCheck = PlainLabel::caption(QString());
    m_lastCheck->setObjectName(QStringLiteral("lastCheck"));
    updatesLayout->addWidget(m_lastCheck);

    auto *buttons = new QHBoxLayout;
    m_checkNow = new QPushButton(L("Rechercher maintenant"));
    m_checkNow->setObjectName(QStringLiteral("checkNow"));
    // The manager is the receiver, with no slot of the page in between; the button's look changes
    // only when changed() brings the page back to refresh().
    connect(m_checkNow, &QPushButton::clicked, m_updates, &TavrelUpdates::check);
    buttons->addWidget(m_checkNow);
    m_cancel = new QPushButton(L("Annuler"));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    connect(m_cancel, &QPushButton::clicked, m_updates, &TavrelUpdates::cancel);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    updatesLayout->addLayout(buttons);
    stack->addWidget(updatesBox);

    // Has no title yet: it names the release's version, which refresh() sets once there is one.
    m_release = new QGroupBox;
    m_release->setObjectName(QStringLiteral("release"));
    auto *releaseLayout = new QVBoxLayout(m_release);
    releaseLayout->setSpacing(8);
    m_notes = PlainLabel::make();
    m_notes->setObjectName(QStringLiteral("notes"));
    m_notes->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    releaseLayout->addWidget(m_notes);
    m_requirement = PlainLabel::caption(QString());
    m_requirement->setObjectName(QStringLiteral("requirement"));
    releaseLayout->addWidget(m_requirement);
    auto *actions = new QHBoxLayout;
    m_download = new QPushButton(L("Télécharger et vérifier"));
    m_download->setObjectName(QStringLiteral("download"));
    connect(m_download, &QPushButton::clicked, m_updates, &TavrelUpdates::download);
    actions->addWidget(m_download);
    m_open = new QPushButton(L("Ouvrir le paquet vérifié"));
    m_open->setObjectName(QStringLiteral("openVerified"));
    connect(m_open, &QPushButton::clicked, m_updates, &TavrelUpdates::openVerified);
    actions->addWidget(m_open);
    actions->addStretch(1);
    releaseLayout->addLayout(actions);

    // Groups the path, the hint and the command, which make sense only for a verified file, so
    // that they show and hide together.
    m_package = new QWidget;
    m_package->setObjectName(QStringLiteral("package"));
    auto *packageLayout = new QVBoxLayout(m_package);
    packageLayout->setContentsMargins(0, 0, 0, 0);
    packageLayout->setSpacing(4);
    m_packagePath = PlainLabel::caption(QString());
    m_packagePath->setObjectName(QStringLiteral("packagePath"));
    m_packagePath->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    packageLayout->addWidget(m_packagePath);
    packageLayout->addWidget(PlainLabel::caption(L(
        "Si le paquet s’ouvre dans un gestionnaire d’archives, installez-le avec cette commande dans un terminal :")));
    auto *commandRow = new QHBoxLayout;
    m_command = PlainLabel::make();
    m_command->setObjectName(QStringLiteral("installCommand"));
    // A fixed-width font keeps spaces and similar characters of the command easy to tell apart.
    m_command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    commandRow->addWidget(m_command, 1);
    m_copy = new QPushButton(L("Copier la commande"));
    m_copy->setObjectName(QStringLiteral("copyCommand"));
    connect(m_copy, &QPushButton::clicked, this, &TavrelUpdatesView::copyCommand);
    commandRow->addWidget(m_copy);
    packageLayout->addLayout(commandRow);
    releaseLayout->addWidget(m_package);
    stack->addWidget(m_release);

    stack->addWidget(PlainLabel::caption(
        L("L’intégrité du paquet, signée par l’éditeur, et son contenu (nom, version, architecture et programme) "
          "sont vérifiés avant de proposer son ouverture. Vos données ne sont pas remplacées par le "
          "téléchargement.")));
    stack->addStretch(1);

    connect(m_updates, &TavrelUpdates::changed, this, &TavrelUpdatesView::refresh);
    // The signal tells only of later changes, so the state the manager is already in has to be
    // read once here.
    refresh();
}

QString TavrelUpdatesView::installedVersion()
{
    const QString version = BundleInfo::version();
    return version.isEmpty() ? QStringLiteral("—") : version;
}

// The test is for the key, not for empty text: an empty entry in `language` is returned as it is.
// With notes in "en" and "fr", "de" gives the English text; with "fr" alone it gives an empty
// string.
QString TavrelUpdatesView::notesText(const QMap<QString, QString> &notes, const QString &language)
{
    if (notes.contains(language))
        return notes.value(language);
    return notes.value(QStringLiteral("en"));
}

// Ticking the box stores the choice and then asks for a check if one is due. Unticking only stores
// it; a check under way is not cancelled here.
void TavrelUpdatesView::automaticToggled(bool on)
{
    Preferences::standard().set(QStringLiteral("updateAutomaticChecks"), on);
    if (on)
        m_updates->checkIfDue();
}

// Takes the text from the label, so what is pasted is the command on display. The button sits
// inside m_package and can be clicked only after refresh() has filled that label.
void TavrelUpdatesView::copyCommand()
{
    QGuiApplication::clipboard()->setText(m_command->text());
}

// Repaints from the manager's current state and may run any number of times. It returns early when
// there is no release or no verified file; labels skipped that way keep old text, but the widget
// around them is hidden by then.
void TavrelUpdatesView::refresh()
{
    const bool busy = m_updates->busy();
    // Said at once, not only after a check was asked for.
    const std::optional<QString> status =
        m_updates->status() ? m_updates->status()
                            : (m_configured ? std::nullopt : std::optional(TavrelUpdates::notConfiguredText()));
    // Hiding the row hides the progress bar inside it too, so the bar needs both a status and a
    // busy manager to be seen.
    m_statusRow->setVisible(status.has_value());
    m_status->setText(status.value_or(QString()));
    m_progress->setVisible(busy);
    // Stays hidden until a check date exists, so the caption never appears without one.
    m_lastCheck->setVisible(m_updates->lastCheck().has_value());
    if (m_updates->lastCheck())
        m_lastCheck->setText(L("Dernière vérification réussie : %@", lastCheckText(*m_updates->lastCheck())));
    // The two buttons take turns: while the manager is busy the check is greyed and the cancel
    // button appears.
    m_checkNow->setEnabled(!busy);
    m_cancel->setVisible(busy);

    const std::optional<TavrelUpdateManifest> &release = m_updates->available();
    m_release->setVisible(release.has_value());
    if (!release)
        return;
    m_release->setTitle(QStringLiteral("Tavrel ") + release->version);
    m_notes->setText(notesText(release->notes, AppLanguage::current()));
    m_requirement->setText(L("Debian %@ ou version ultérieure", release->minimumSystemVersion));
    // Decides which of the two actions is offered: the download before there is a verified file,
    // the opening after.
    const bool verified = m_updates->verifiedDownload().has_value();
    m_download->setVisible(!verified);
    // Greyed rather than hidden while busy or when canInstall() says no, so the release and its
    // requirement can still be read beside it.
    m_download->setEnabled(!busy && m_updates->canInstall());
    m_open->setVisible(verified);
    m_package->setVisible(verified);
    if (!verified)
        return;
    // Holds a value here, since the return above has left otherwise.
    const QString path = *m_updates->verifiedDownload();
    m_packagePath->setText(L("Paquet vérifié : %@", path));
    m_command->setText(TavrelUpdates::installCommand(path));
}
