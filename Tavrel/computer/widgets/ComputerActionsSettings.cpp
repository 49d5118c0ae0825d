/*
 * Builds the settings page for actions on the computer: permission mode, on/off switch, working
 * folder, session permissions and remembered permissions. User input goes to the shared
 * ComputerPermissions object or to the store, and the page redraws itself from their change
 * signals. Widgets are therefore updated with their own signals blocked, or a redraw would count
 * as user input. The store may be null or disappear while the page exists, so it is tested before
 * each use.
 */
#include "Tavrel/computer/widgets/ComputerActionsSettings.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/FolderChooser.h"
#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/widgets/ClampedLabel.h"
#include "Tavrel/computer/widgets/DialogFolderChooser.h"
#include "Tavrel/computer/widgets/RememberedPermissionsView.h"
#include "Tavrel/platform/AccessibilityTree.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScreenCapture.h"
#include "Tavrel/shell/widgets/SessionPermissionRow.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

QLabel *reasonLabel(const char *name, QWidget *parent)
{
    QLabel *label = WindowText::note(QString(), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->hide();
    return label;
}

// Hides the label when the permission is granted and also when a refusal has no text; callers use
// the second case to silence a reason.
void showReason(QLabel *label, const InterfacePermission &permission)
{
    label->setText(permission.reason());
    label->setVisible(!permission.allowed && !permission.reason().isEmpty());
}

} // namespace

ComputerActionsSettings::ComputerActionsSettings(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("macActionsSettings"));
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    QLabel *heading = WindowText::label(L("Actions sur l’ordinateur"), WindowText::Style::title2, this);
    layout->addWidget(heading);

    auto *modeRow = new QHBoxLayout;
    auto *modeLabel = new QLabel(L("Permissions"), this);
    modeRow->addWidget(modeLabel);
    m_mode = new QComboBox(this);
    m_mode->setObjectName(QStringLiteral("permissionMode"));
    // The raw value stored with each item links the picker to the mode: showMode() searches for it
    // and pickMode() converts it back.
    for (const ComputerPermissionMode mode : ComputerPermissionMode::allCases())
        m_mode->addItem(mode.title(), mode.rawValue());
    modeLabel->setBuddy(m_mode);
    modeRow->addWidget(m_mode, 1);
    layout->addLayout(modeRow);
    // activated is emitted only when the user picks an item, and even when the item is the current
    // one.
    connect(m_mode, &QComboBox::activated, this, &ComputerActionsSettings::pickMode);

    m_detail = WindowText::note(QString(), this);
    m_detail->setObjectName(QStringLiteral("permissionDetail"));
    layout->addWidget(m_detail);

    m_switch = new QCheckBox(L("Activer les actions sur l’ordinateur"), this);
    m_switch->setObjectName(QStringLiteral("macActionsSwitch"));
    layout->addWidget(m_switch);
    // toggled also fires when code changes the box, which is why the other places that set it
    // block its signals first. The preference is not saved here but in storeChanged().
    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) {
        if (m_store)
            m_store->setComputerActions(on);
    });

    auto *folderRow = new QHBoxLayout;
    m_folder = new ClampedLabel(2, this);
    m_folder->setObjectName(QStringLiteral("workFolder"));
    WindowText::apply(m_folder, WindowText::Style::caption);
    WindowText::secondary(m_folder);
    folderRow->addWidget(m_folder, 1, Qt::AlignVCenter);
    auto *choose = new QPushButton(L("Choisir un dossier…"), this);
    choose->setObjectName(QStringLiteral("chooseFolder"));
    connect(choose, &QPushButton::clicked, this, &ComputerActionsSettings::chooseFolder);
    folderRow->addWidget(choose, 0, Qt::AlignVCenter);
    layout->addLayout(folderRow);

    // Each row, then why the session refuses it (when it does), read again
    // whenever the row is.
    auto permissionBlock = [this, layout](SessionPermission permission, const char *rowName, const char *reasonName,
                                          QWidget *underRow = nullptr) {
        auto *block = new QVBoxLayout;
        block->setSpacing(2);
        auto *row = new SessionPermissionRow(permission, this);
        row->setObjectName(QString::fromLatin1(rowName));
        // A refresh of either row reads both reasons again, since showPermissionReasons() handles
        // the two labels together.
        connect(row, &SessionPermissionRow::refreshed, this, &ComputerActionsSettings::showPermissionReasons);
        block->addWidget(row);
        // An extra note sits between the row and its reason, so it still reads as part of that
        // permission.
        if (underRow)
            block->addWidget(underRow);
        QLabel *reason = reasonLabel(reasonName, this);
        block->addWidget(reason);
        layout->addLayout(block);
        return reason;
    };
    // Where input goes through the desktop's remote-desktop portal, the
    // desktop asks its own consent at each session.
    QLabel *desktopConsent = nullptr;
    // Stays null elsewhere, and permissionBlock then adds nothing under the row.
    if (InterfaceActions::inputAsksDesktopConsent()) {
        desktopConsent = WindowText::note(L("Les clics, le défilement et les touches demandent aussi l’accord du "
                                            "bureau (commande à distance), qu’il redemande à chaque session."),
                                          this);
        desktopConsent->setObjectName(QStringLiteral("desktopConsentNote"));
    }
    m_accessibilityReason = permissionBlock(SessionPermission::accessibility, "accessibilityRow",
                                            "accessibilityReason", desktopConsent);
    m_screenReason = permissionBlock(SessionPermission::screen, "screenRow", "screenReason");

    layout->addWidget(new RememberedPermissionsView(nullptr, this));
    layout->addStretch(1);

    // The mode is shared by the whole process, so a change made outside this page also reaches the
    // picker.
    connect(&ComputerPermissions::shared(), &ComputerPermissions::modeChanged, this, &ComputerActionsSettings::showMode);
    showMode();
    if (m_store) {
        // Remembers the last value seen, so that storeChanged() can tell a change of this switch
        // from a change of another setting.
        m_computerActions = m_store->computerActions();
        {
            // Without the blocker, showing the initial value would write it straight back to the
            // store.
            const QSignalBlocker blocker(m_switch);
            m_switch->setChecked(m_computerActions);
        }
        connect(m_store, &AssistantStore::settingsChanged, this, &ComputerActionsSettings::storeChanged);
    }
    // Called outside the test above because the label needs its "no folder" text even without a
    // store.
    showFolder();
}

void ComputerActionsSettings::open(AssistantStore *store)
{
    // The function below may run after the store is gone. The weak pointer then yields null, which
    // the page accepts, instead of a dangling address.
    QPointer<AssistantStore> weak(store);
    ZefraWindows::open(identity(), ZefraWindows::titleSource(identity()), ZefraWindows::defaultSize, {},
                       [weak]() -> QWidget * {
                           auto *scroll = new QScrollArea;
                           scroll->setFrameShape(QFrame::NoFrame);
                           // Lets the page follow the width of the window; it scrolls once the
                           // window is smaller than the page's minimum size.
                           scroll->setWidgetResizable(true);
                           scroll->viewport()->setAutoFillBackground(false);
                           auto *page = new ComputerActionsSettings(weak.data());
                           page->setAutoFillBackground(false);
                           // The scroll area takes ownership of the page and deletes it with
                           // itself.
                           scroll->setWidget(page);
                           return scroll;
                       });
}

// Reads the shared mode afresh on each call, so it serves both as the first fill and as the way to
// undo a pick not yet accepted.
void ComputerActionsSettings::showMode()
{
    const ComputerPermissionMode mode = ComputerPermissions::shared().mode();
    const QSignalBlocker blocker(m_mode);
    m_mode->setCurrentIndex(m_mode->findData(mode.rawValue()));
    m_detail->setText(mode.detail());
}

// By the time this runs the combo box already shows the picked item. The mode is read through the
// index argument, then the display goes back to the shared mode, and only then is the change
// requested. If it is accepted, modeChanged brings the new item into view.
void ComputerActionsSettings::pickMode(int index)
{
    const std::optional<ComputerPermissionMode> mode = ComputerPermissionMode::fromRawValue(m_mode->itemData(index).toString());
    // The picker follows the shared mode only: a refused confirmation leaves
    // the previous mode shown.
    showMode();
    if (!mode)
        return;
    // Nothing here waits for the result; the page learns of it through modeChanged alone.
    Async::detach(ComputerPermissions::shared().choose(*mode));
}

// Runs for any settings change in the store, so the folder is redrawn each time while the switch
// is handled only if its value differs from the remembered one.
void ComputerActionsSettings::storeChanged()
{
    if (!m_store)
        return;
    showFolder();
    const bool on = m_store->computerActions();
    // Without this return, a mere change of folder while the actions are off would save the
    // preference and call stopComputerActions() again.
    if (on == m_computerActions)
        return;
    m_computerActions = on;
    {
        const QSignalBlocker blocker(m_switch);
        m_switch->setChecked(on);
    }
    // Also reached when other code changed the setting in the store, so the saved preference
    // follows the store and not just this check box.
    Preferences::standard().set(QStringLiteral("macActions"), on);
    // Switching off also stops the computer actions through the store, after the new value has
    // been saved.
    if (!on)
        m_store->stopComputerActions();
}

void ComputerActionsSettings::showFolder()
{
    const std::optional<QString> folder = m_store ? m_store->workFolder() : std::nullopt;
    m_folder->setText(folder ? *folder : L("Aucun dossier choisi"));
    // The label may cut a long path after two lines, so the tooltip holds it whole; an empty text
    // means no tooltip.
    m_folder->setToolTip(folder.value_or(QString()));
}

void ComputerActionsSettings::chooseFolder()
{
    // A chooser that is already set takes precedence, and the dialog is only the fallback.
    FolderChooser *chooser = FolderChooser::current();
    if (!chooser)
        chooser = &DialogFolderChooser::shared();
    const std::optional<QString> folder = chooser->chooseFolder(
        {L("Choisir le dossier autorisé"),
         L("Les actions sur l’ordinateur ne lisent et ne modifient que les fichiers de ce dossier."),
         m_store ? m_store->workFolder().value_or(QString()) : QString()});
    // No answer or an empty one keeps the current folder. The store is tested again here because
    // it may have gone while the chooser was open.
    if (!folder || folder->isEmpty() || !m_store)
        return;
    // The label is not touched here; it is redrawn when the store emits settingsChanged.
    m_store->setWorkFolder(*folder);
    Preferences::standard().set(QStringLiteral("workFolder"), *folder);
}

void ComputerActionsSettings::showPermissionReasons()
{
    InterfacePermission accessibility = InterfaceActions::accessibilityPermission();
    // Clicks and keys need both permissions but there is one label, so the input permission is
    // looked at only once accessibility is granted. A refusal of accessibility is thus shown
    // first.
    if (accessibility.allowed)
        accessibility = InterfaceActions::inputPermission();
    // The row above says it is off and offers to switch it on: the
    // sentence the actions fail with would send the user here again.
    if (accessibility.reasonKey == AccessibilityTree::switchedOff().reasonKey)
        accessibility = InterfacePermission::refused(QString());
    showReason(m_accessibilityReason, accessibility);
    InterfacePermission screen = InterfaceActions::screenPermission();
    // Same treatment as above: the refusal is replaced by one without text, and showReason() hides
    // the label.
    if (screen.reasonKey == ScreenCapture::notYetAllowed().reasonKey)
        screen = InterfacePermission::refused(QString());
    showReason(m_screenReason, screen);
}

// Permissions can change outside the application while the page is hidden, so the reasons are read
// again each time it appears.
void ComputerActionsSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    showPermissionReasons();
}
