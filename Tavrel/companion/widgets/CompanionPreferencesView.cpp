/*
 * Builds the companion's settings page and keeps it in step with the TavrelCompanion controller,
 * which holds the settings themselves. The controls are created once, by build() and the section
 * methods, and their signals pass the user's changes to the controller. The way back is the
 * controller's changed signal, which runs refresh() to copy the state into the controls. Signals
 * of the controls that would write to the controller are blocked during that copy, so it doesn't
 * return as if the user had made a change. build() has to run before refresh(), which uses the
 * widgets without checking them.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/companion/widgets/CompanionPreferencesView.h"

#include "Tavrel/host/widgets/AlertPresenter.h"
#include "Tavrel/companion/widgets/CompanionArt.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/PlainLabel.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The box comes back without a parent; adding it to the page's column gives it one, and with it an
// owner. Its layout must stay a QVBoxLayout, because the section methods cast box->layout() to
// that type without a check.
QGroupBox *companionSection(const QString &title, const QString &name)
{
    auto *box = new QGroupBox(title);
    box->setObjectName(name);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    return box;
}

// The check box has no parent until the caller adds it to a layout. Callers connect toggled, which
// also fires when code calls setChecked with a different value, hence the signal blockers in
// refresh().
QCheckBox *companionToggle(const QString &text, const QString &name)
{
    auto *toggle = new QCheckBox(text);
    toggle->setObjectName(name);
    return toggle;
}

// A circle crossed by a slash: the local model is not there.
const QByteArray circleSlash = "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 16 16'>"
                               "<g fill='none' stroke='#000000' stroke-width='1.5'><circle cx='8' cy='8' r='6'/>"
                               "<path d='M3.8 12.2 12.2 3.8'/></g></svg>";

} // namespace

// Delegates to the constructor below with the shared companion, so both ways of making the view
// run the same set-up.
CompanionPreferencesView::CompanionPreferencesView(AssistantStore *store, QWidget *parent)
    : CompanionPreferencesView(TavrelCompanion::shared(), store, parent)
{}

// The companion is kept by reference and must outlive the view. The widgets are built first, then
// filled once by hand, since changed only reports later changes. With the view as the receiver, Qt
// drops the connection when the view is destroyed.
CompanionPreferencesView::CompanionPreferencesView(TavrelCompanion &companion, AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_companion(companion), m_store(store)
{
    setObjectName(QStringLiteral("CompanionPreferencesView"));
    build();
    refresh();
    connect(&m_companion, &TavrelCompanion::changed, this, &CompanionPreferencesView::refresh);
}

// Runs once, from the constructor. Texts that depend on the companion's state, such as those of
// the show/hide and pause buttons, stay empty here and are set by refresh(), as is the visibility
// of the optional parts.
void CompanionPreferencesView::build()
{
    auto *column = ScrollingPage::install(this);
    column->setContentsMargins(12, 20, 12, 24);
    column->setSpacing(16);

    // Header, the switch and the three actions.
    auto *first = new QGroupBox;
    first->setObjectName(QStringLiteral("companionHeader"));
    auto *firstLayout = new QVBoxLayout(first);
    auto *header = new QHBoxLayout;
    header->setSpacing(18);
    header->setContentsMargins(0, 4, 0, 4);
    // Without a preview picture no label is made, and the titles start at the left edge of the
    // header.
    if (const std::optional<QImage> &picture = CompanionArt::preview()) {
        auto *art = new QLabel;
        art->setObjectName(QStringLiteral("companionPicture"));
        // The picture is scaled to device pixels, then marked with the ratio so that it keeps its
        // logical size. At a ratio of 2 it is fitted into 136 by 156 pixels: a square source
        // becomes 136 by 136, shows as 68 by 68, and is centred in the 68 by 78 label. The ratio
        // is read once, when the page is built.
        const qreal ratio = devicePixelRatioF();
        QPixmap pixmap =
            QPixmap::fromImage(picture->scaled(QSize(68, 78) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        art->setPixmap(pixmap);
        art->setFixedSize(68, 78);
        art->setAlignment(Qt::AlignCenter);
        art->setAccessibleName(QString());
        header->addWidget(art);
    }
    auto *titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto *title = new QLabel(L("Compagnon"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto *subtitle = new QLabel(L("Une présence discrète sur votre bureau."));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    firstLayout->addLayout(header);

    m_enabled = companionToggle(L("Activer le compagnon"), QStringLiteral("companionEnabled"));
    connect(m_enabled, &QCheckBox::toggled, this, [this](bool on) { m_companion.setEnabled(on); });
    firstLayout->addWidget(m_enabled);

    // The three buttons share one container, so refresh() can hide the whole row with a single
    // call when the companion is switched off.
    m_actions = new QWidget;
    m_actions->setObjectName(QStringLiteral("companionActions"));
    auto *actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    m_showHide = new QPushButton;
    m_showHide->setObjectName(QStringLiteral("companionShowHide"));
    // The choice is made from the companion's state at the moment of the click, not from the
    // button's text.
    connect(m_showHide, &QPushButton::clicked, this, [this] {
        if (m_companion.visible())
            m_companion.hide();
        else
            m_companion.show();
    });
    m_talk = new QPushButton(L("Parler"));
    m_talk->setObjectName(QStringLiteral("companionTalk"));
    connect(m_talk, &QPushButton::clicked, this, [this] {
        // A hidden companion is shown before its dialogue is asked for; one already visible goes
        // straight to the dialogue.
        if (!m_companion.visible())
            m_companion.show();
        m_companion.openDialogue();
    });
    m_pause = new QPushButton;
    m_pause->setObjectName(QStringLiteral("companionPause"));
    connect(m_pause, &QPushButton::clicked, this, [this] { m_companion.setPaused(!m_companion.paused()); });
    actions->addWidget(m_showHide);
    actions->addWidget(m_talk);
    actions->addWidget(m_pause);
    actions->addStretch(1);
    firstLayout->addWidget(m_actions);
    m_unavailable = PlainLabel::caption();
    m_unavailable->setObjectName(QStringLiteral("companionUnavailable"));
    firstLayout->addWidget(m_unavailable);
    column->addWidget(first);

    // These three sections are kept in members because refresh() hides them while the companion is
    // off. The memory section isn't kept, as it stays on the page either way, and with it the
    // button that erases the memory.
    m_presence = presenceSection();
    m_initiatives = initiativesSection();
    m_dialogue = dialogueSection();
    column->addWidget(m_presence);
    column->addWidget(m_initiatives);
    column->addWidget(m_dialogue);
    column->addWidget(memorySection());

    m_errorBox = new QGroupBox;
    m_errorBox->setObjectName(QStringLiteral("companionErrorSection"));
    auto *errorLayout = new QVBoxLayout(m_errorBox);
    m_error = PlainLabel::caption();
    m_error->setObjectName(QStringLiteral("companionError"));
    errorLayout->addWidget(m_error);
    column->addWidget(m_errorBox);
    // The stretch takes the spare height, so the sections stay packed at the top when some of them
    // are hidden.
    column->addStretch(1);
}

QGroupBox *CompanionPreferencesView::presenceSection()
{
    QGroupBox *box = companionSection(L("Présence"), QStringLiteral("companionPresence"));
    // Valid because companionSection() gives its box a QVBoxLayout.
    auto *layout = static_cast<QVBoxLayout *>(box->layout());
    m_launchAtOpen = companionToggle(L("Afficher à l’ouverture de Tavrel"), QStringLiteral("companionLaunchAtOpen"));
    connect(m_launchAtOpen, &QCheckBox::toggled, this, [this](bool on) { m_companion.setLaunchAtOpen(on); });
    m_discreet = companionToggle(L("Mode discret"), QStringLiteral("companionDiscreet"));
    connect(m_discreet, &QCheckBox::toggled, this, [this](bool on) { m_companion.setDiscreet(on); });
    layout->addWidget(m_launchAtOpen);
    layout->addWidget(m_discreet);
    layout->addWidget(PlainLabel::caption(L("Le mode discret garde une pose fixe et suspend les initiatives.")));

    m_size = new QSlider(Qt::Horizontal);
    m_size->setObjectName(QStringLiteral("companionSize"));
    // The range is set before valueChanged is connected. A new slider stands at 0, and if the
    // range excludes 0, setRange moves the value and emits the signal; connected earlier, that
    // would overwrite the companion's size while the page is being built.
    m_size->setRange(smallest, largest);
    m_size->setSingleStep(1);
    m_size->setMaximumWidth(240);
    // The size follows the handle at every step, while the explicit save waits for the end of a
    // drag.
    connect(m_size, &QSlider::valueChanged, this, [this](int points) { m_companion.setSize(points); });
    connect(m_size, &QSlider::sliderReleased, this, [this] { m_companion.saveSizeNow(); });
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(L("Taille"));
    label->setBuddy(m_size);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(m_size, 1);
    layout->addLayout(row);

    m_screens = new QToolButton;
    m_screens->setObjectName(QStringLiteral("companionScreens"));
    m_screens->setText(L("Choisir un écran"));
    // The button has no action of its own: a press opens the menu at once.
    m_screens->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_screens);
    menu->setObjectName(QStringLiteral("companionScreenMenu"));
    // The display list is read each time the menu opens.
    connect(menu, &QMenu::aboutToShow, this, &CompanionPreferencesView::fillScreens);
    m_screens->setMenu(menu);
    layout->addWidget(m_screens, 0, Qt::AlignLeft);
    return box;
}

// Rebuilds the menu from the displays present as it opens. clear() deletes the actions the menu
// owns, and their connections go with them, so repeated openings don't pile up entries or calls.
void CompanionPreferencesView::fillScreens()
{
    QMenu *menu = m_screens->menu();
    menu->clear();
    const QStringList names = m_companion.screenNames();
    for (qsizetype index = 0; index < names.size(); ++index) {
        QAction *item = menu->addAction(names.at(index));
        // The index is captured by value, as the loop variable is gone by the time the entry is
        // chosen. It is the position in the list from screenNames(), so moveToScreen() has to
        // count the screens in that same order.
        connect(item, &QAction::triggered, this, [this, index] { m_companion.moveToScreen(int(index)); });
    }
}

QGroupBox *CompanionPreferencesView::initiativesSection()
{
    QGroupBox *box = companionSection(L("Initiatives"), QStringLiteral("companionInitiatives"));
    auto *layout = static_cast<QVBoxLayout *>(box->layout());
    m_automatic = companionToggle(L("Interactions automatiques"), QStringLiteral("companionAutomatic"));
    connect(m_automatic, &QCheckBox::toggled, this, [this](bool on) { m_companion.setAutomatic(on); });
    layout->addWidget(m_automatic);
    auto *line = new QHBoxLayout;
    line->setSpacing(6);
    m_availabilityIcon = new QLabel;
    // The same 16 by 16 size that refresh() asks of the icon.
    m_availabilityIcon->setFixedSize(16, 16);
    m_availability = new QLabel;
    m_availability->setObjectName(QStringLiteral("companionAvailability"));
    m_availability->setTextFormat(Qt::PlainText);
    line->addWidget(m_availabilityIcon);
    line->addWidget(m_availability);
    line->addStretch(1);
    layout->addLayout(line);
    layout->addWidget(
        PlainLabel::caption(L("Le compagnon se promène et fait des pauses tout seul. Le modèle local enrichit ses "
                              "initiatives ponctuellement, sans service externe. Il s’arrête pendant vos échanges, la "
                              "veille ou le mode discret et ne maintient pas l’ordinateur éveillé.")));
    m_status = PlainLabel::caption();
    m_status->setObjectName(QStringLiteral("companionStatus"));
    layout->addWidget(m_status);
    return box;
}

QGroupBox *CompanionPreferencesView::dialogueSection()
{
    QGroupBox *box = companionSection(L("Dialogue"), QStringLiteral("companionDialogue"));
    auto *layout = static_cast<QVBoxLayout *>(box->layout());
    m_engines = new QComboBox;
    m_engines->setObjectName(QStringLiteral("companionEngine"));
    // activated is emitted for a choice by the user, not when code sets the index. The item's data
    // carries the engine's raw value, which identifies it whatever name is displayed.
    connect(m_engines, &QComboBox::activated, this,
            [this](int index) { m_companion.chooseDialogueEngine(m_engines->itemData(index).toString()); });
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(L("Répondre avec"));
    label->setBuddy(m_engines);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(m_engines);
    layout->addLayout(row);
    layout->addWidget(
        PlainLabel::caption(L("Le modèle local est choisi par défaut. Vous pouvez sélectionner un service "
                              "déjà connecté pour la bulle ; ce choix ne pilote jamais les déplacements.")));
    return box;
}

QGroupBox *CompanionPreferencesView::memorySection()
{
    QGroupBox *box = companionSection(L("Mémoire du compagnon"), QStringLiteral("companionMemory"));
    auto *layout = static_cast<QVBoxLayout *>(box->layout());
    m_memory = companionToggle(L("Conserver les souvenirs et le dialogue sur cet ordinateur"),
                               QStringLiteral("companionMemoryEnabled"));
    connect(m_memory, &QCheckBox::toggled, this, [this](bool on) { m_companion.setMemoryEnabled(on); });
    layout->addWidget(m_memory);

    // Holds the editor and its caption together, so that refresh() can swap them as one for the
    // m_memoryOff text.
    m_notesBlock = new QWidget;
    auto *notesLayout = new QVBoxLayout(m_notesBlock);
    notesLayout->setContentsMargins(0, 0, 0, 0);
    m_notes = new QPlainTextEdit;
    m_notes->setObjectName(QStringLiteral("companionNotes"));
    m_notes->setAccessibleName(L("Souvenirs du compagnon"));
    QFont font = m_notes->font();
    font.setPixelSize(13);
    m_notes->setFont(font);
    m_notes->setMinimumHeight(90);
    m_notes->setMaximumHeight(150);
    // Each edit hands the whole text over; the controller debounces the write.
    connect(m_notes, &QPlainTextEdit::textChanged, this, [this] {
        // Text the companion already has is no edit and schedules no save. The new text is handed
        // over before the save is scheduled; if that leads to a refresh(), the editor and the
        // companion already agree and the text isn't set again under the user's cursor.
        const QString text = m_notes->toPlainText();
        if (text == m_companion.notes())
            return;
        m_companion.setNotes(text);
        m_companion.scheduleMemorySave();
    });
    notesLayout->addWidget(m_notes);
    notesLayout->addWidget(
        PlainLabel::caption(L("Ajoutez uniquement ce que vous souhaitez lui confier. Cette mémoire est "
                              "séparée des conversations de Tavrel et du dossier de synchronisation.")));
    layout->addWidget(m_notesBlock);
    m_memoryOff =
        PlainLabel::caption(L("Le dialogue reste temporaire. Désactiver la mémoire suspend son utilisation ; les "
                              "souvenirs déjà enregistrés peuvent être effacés ci-dessous."));
    m_memoryOff->setObjectName(QStringLiteral("companionMemoryOff"));
    layout->addWidget(m_memoryOff);
    // Placed outside the notes block, so the stored memories can still be erased while memory is
    // switched off.
    m_erase = new QPushButton(L("Effacer les souvenirs et le dialogue…"));
    m_erase->setObjectName(QStringLiteral("companionErase"));
    connect(m_erase, &QPushButton::clicked, this, &CompanionPreferencesView::confirmErase);
    layout->addWidget(m_erase, 0, Qt::AlignLeft);
    return box;
}

// Erases only after an explicit confirmation. The numbers are positions in the button list: 0 is
// the erase button and 1 the cancel button. As 1 is both the default and the cancel choice,
// accepting the default or dismissing the alert erases nothing; any answer other than 0 leaves the
// memory alone.
void CompanionPreferencesView::confirmErase()
{
    AlertRequest request;
    request.title = L("Effacer la mémoire du compagnon ?");
    request.text = L("Les souvenirs et le dialogue du compagnon seront effacés de cet ordinateur. Vos "
                     "autres conversations ne sont pas concernées.");
    request.buttons = {L("Effacer"), L("Annuler")};
    request.defaultButton = 1;
    request.cancelButton = 1;
    request.destructiveButton = 0;
    if (AlertPresenter::current().present(this, request) == 0)
        m_companion.eraseMemory();
}

// Copies the companion's whole state into the widgets. It may run at any moment, even while the
// user is dragging the slider, typing notes or choosing an engine, so those controls are touched
// only where that doesn't disturb the user.
void CompanionPreferencesView::refresh()
{
    const bool enabled = m_companion.enabled();
    {
        // The braces end the blocker's life right after the change, so the switch reports the
        // user's clicks again.
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(enabled);
    }
    m_actions->setVisible(enabled);
    // Where the desktop cannot hold the companion, nothing that needs it on
    // screen is offered; its preferences stay.
    const QString unavailable = m_companion.unavailableReason();
    // The reason is shown only while the companion is switched on, as the buttons it explains are
    // hidden otherwise.
    m_unavailable->setVisible(enabled && !unavailable.isEmpty());
    m_unavailable->setText(unavailable);
    // The casts give the list a single element type, since it mixes push buttons with a tool
    // button.
    for (QWidget *action : {static_cast<QWidget *>(m_showHide), static_cast<QWidget *>(m_talk),
                            static_cast<QWidget *>(m_pause), static_cast<QWidget *>(m_screens)})
        action->setEnabled(unavailable.isEmpty());
    m_presence->setVisible(enabled);
    m_initiatives->setVisible(enabled);
    m_dialogue->setVisible(enabled);
    m_showHide->setText(m_companion.visible() ? L("Masquer") : L("Afficher"));
    m_pause->setText(m_companion.paused() ? L("Reprendre") : L("Mettre en pause"));

    for (auto [toggle, on] :
         {std::pair{m_launchAtOpen, m_companion.launchAtOpen()}, std::pair{m_discreet, m_companion.discreet()},
          std::pair{m_automatic, m_companion.automaticInteractions()},
          std::pair{m_memory, m_companion.memoryEnabled()}}) {
        // A fresh blocker for each toggle: without it, setChecked would send the value just read
        // back to the controller.
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(on);
    }
    // During a drag the slider is ahead of what it is told, so its value is left alone. Otherwise
    // the size is rounded to the slider's whole steps: 95.6, if within the range, puts the handle
    // at 96, and the blocker keeps that 96 from replacing the 95.6.
    if (!m_size->isSliderDown()) {
        const QSignalBlocker blocker(m_size);
        m_size->setValue(int(std::lround(m_companion.size())));
    }

    const bool local = m_companion.localModelAvailable();
    m_availability->setText(local ? L("Modèle local uniquement") : L("Modèle local indisponible"));
    const QIcon icon = local ? TavrelIcons::icon(AIEngine(AIEngine::localModel).symbol())
                             : TavrelIcons::tintedIcon(circleSlash, QColor(), QPalette::PlaceholderText);
    // Passing the ratio keeps the icon sharp: at 2, a 16 by 16 icon is requested with 32 by 32
    // pixels.
    m_availabilityIcon->setPixmap(icon.pixmap(QSize(16, 16), devicePixelRatioF()));
    m_status->setVisible(m_companion.status().has_value());
    m_status->setText(m_companion.status().value_or(QString()));

    {
        // Made again only when the engines change: rebuilding would reset
        // a list the user has open.
        const QSignalBlocker blocker(m_engines);
        const QList<AIEngine> engines = m_companion.dialogueProviders();
        // The counts are compared first, so with 2 items and 3 engines the loop never starts. Then
        // the raw value and the name must both match in the same order; a renamed or moved engine
        // also rebuilds the list.
        bool same = m_engines->count() == engines.size();
        for (int index = 0; same && index < engines.size(); ++index)
            same = m_engines->itemData(index).toString() == engines.at(index).rawValue() &&
                   m_engines->itemText(index) == engines.at(index).name();
        if (!same) {
            m_engines->clear();
            for (const AIEngine &engine : engines)
                m_engines->addItem(engine.name(), engine.rawValue());
        }
        // Looked up after any rebuild, because filling an empty list selects its first item.
        // findData gives -1 when the chosen engine isn't listed, and the box then shows no
        // selection instead of a wrong one.
        const int chosen = m_engines->findData(m_companion.dialogueEngine());
        if (m_engines->currentIndex() != chosen)
            m_engines->setCurrentIndex(chosen);
    }
    m_engines->setEnabled(!m_companion.busy());

    m_notesBlock->setVisible(m_companion.memoryEnabled());
    m_memoryOff->setVisible(!m_companion.memoryEnabled());
    // setPlainText resets the cursor and the undo history, so it is called only when the texts
    // differ, for example after the memory was erased. Blocking the signal keeps the new text from
    // being scheduled for saving as an edit.
    if (m_notes->toPlainText() != m_companion.notes()) {
        const QSignalBlocker blocker(m_notes);
        m_notes->setPlainText(m_companion.notes());
    }
    // A show refused for that reason says it as an error too: it stands
    // above already.
    const bool repeated = !unavailable.isEmpty() && m_companion.error() == unavailable;
    // Without an error the comparison with the reason is false, and the section is hidden by the
    // first test alone. An error other than the reason is still shown.
    m_errorBox->setVisible(m_companion.error().has_value() && !repeated);
    m_error->setText(m_companion.error().value_or(QString()));
}
