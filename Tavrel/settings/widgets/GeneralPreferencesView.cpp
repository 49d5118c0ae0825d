/*
 * Builds the general settings page and keeps its controls and the assistant store in step. The
 * switches and the slider only write to the store; when the store signals a change, storeChanged()
 * refreshes the controls and then saves whatever differs from the last values it saw. A change
 * made elsewhere thus takes the same path as a click on this page. The theme goes to the shared
 * appearance object instead, and the language is handed straight to the store. While the store is
 * resetting, the settings block is disabled, but the help and reset parts stay outside it.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/settings/widgets/GeneralPreferencesView.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/widgets/AutomaticRoutingPreferences.h"
#include "Tavrel/services/TavrelDiagnostics.h"
#include "Tavrel/services/widgets/TavrelPrivacyPreferences.h"
#include "Tavrel/services/widgets/TavrelTouchPreferences.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/PointerPreference.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The label is what the picker shows, each language under its own name, and the code is the value
// given to the store.
struct Language {
    const char *label;
    const char *code;
};

// The labels hold accented letters and are read as UTF-8, while the codes are plain ASCII. The
// picker is filled from this table in this order, after the automatic choice.
const Language languages[] = {
    {"Français", "fr"}, {"English", "en"}, {"Español", "es"}, {"Deutsch", "de"}, {"Italiano", "it"},
};

// The layout is always a QVBoxLayout; the section builders below cast box->layout() to that type
// without checking, so changing it here would break them.
QGroupBox *section(const QString &title)
{
    auto *box = new QGroupBox(title);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    return box;
}

// The buddy ties the label to its control for keyboard shortcuts and assistive tools. The row has
// no parent until the caller adds it to a layout, so it must not be dropped.
QHBoxLayout *labelledRow(const QString &text, QWidget *control)
{
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(text);
    label->setBuddy(control);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(control);
    return row;
}

} // namespace

// Turns a temperature into hundredths after limiting it to 0.1 to 1.0: 0.7 gives 70, 0 gives 10
// and 1.4 gives 100. Rounding is needed because 0.29 * 100 falls just under 29 in floating point,
// and a plain cast would give 28.
int GeneralPreferencesView::sliderPosition(double temperature)
{
    return int(std::lround(std::clamp(temperature, 0.1, 1.0) * 100));
}

// The way back from a slider position: 35 gives 0.35, and a position of 5 is raised to 0.1.
// Dividing by 100.0 keeps the fraction that an integer division would lose.
double GeneralPreferencesView::temperatureAt(int position)
{
    return std::clamp(position / 100.0, 0.1, 1.0);
}

// The store may be null: the page is still built, but its controls then have nothing to read from
// or write to.
GeneralPreferencesView::GeneralPreferencesView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("GeneralPreferencesView"));
    auto *column = ScrollingPage::install(this);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(16);

    // Groups everything that followResetting() disables in one go. A new setting that must not
    // change during a reset belongs in this widget, not directly in the column.
    m_settings = new QWidget;
    m_settings->setObjectName(QStringLiteral("generalSettings"));
    auto *settings = new QVBoxLayout(m_settings);
    settings->setContentsMargins(0, 0, 0, 0);
    settings->setSpacing(16);
    settings->addWidget(appearanceSection());
    settings->addWidget(interfaceSection());
    settings->addWidget(new AutomaticRoutingPreferences);
    settings->addWidget(new TavrelPrivacyPreferences);
    settings->addWidget(notificationsSection());
    settings->addWidget(modelSection());
    column->addWidget(m_settings);
    column->addWidget(helpSection());
    // createPart() can return null, in which case the page simply goes without this part.
    if (QWidget *reset = SettingsPages::createPart(QStringLiteral("reset"), m_store))
        column->addWidget(reset);
    column->addStretch(1);

    if (m_store) {
        // These starting values must be taken before the first storeChanged(). Otherwise merely
        // opening the page could look like a change, write the preferences and ask for the
        // notification permission.
        m_lastNotifications = m_store->notifications();
        m_lastPermissive = m_store->permissive();
        m_lastTemperature = m_store->temperature();
        connect(m_store, &AssistantStore::settingsChanged, this, &GeneralPreferencesView::storeChanged);
        connect(m_store, &AssistantStore::availabilityChanged, this, &GeneralPreferencesView::storeChanged);
        connect(m_store, &AssistantStore::resettingChanged, this, &GeneralPreferencesView::followResetting);
    }
    // Both are called by hand once, because the signals report only later changes: the first fills
    // the controls, the second covers a page opened while a reset is already under way.
    storeChanged();
    followResetting();
}

QWidget *GeneralPreferencesView::appearanceSection()
{
    QGroupBox *box = section(L("Apparence"));
    m_theme = new QComboBox;
    m_theme->setObjectName(QStringLiteral("themePicker"));
    for (const TavrelAppearanceChoice &choice : TavrelAppearanceChoice::allCases())
        m_theme->addItem(choice.title(), choice.rawValue());
    // The choice is found by its raw value rather than by position, so the order of the list can
    // change freely.
    m_theme->setCurrentIndex(m_theme->findData(TavrelAppearance::shared().choice().rawValue()));
    connect(m_theme, &QComboBox::activated, this, [this](int index) {
        // The stored text may not convert to a choice; the appearance is then left as it is.
        if (const auto choice = TavrelAppearanceChoice::fromRawValue(m_theme->itemData(index).toString()))
            TavrelAppearance::shared().setChoice(*choice);
    });
    static_cast<QVBoxLayout *>(box->layout())->addLayout(labelledRow(L("Thème"), m_theme));
    return box;
}

QWidget *GeneralPreferencesView::interfaceSection()
{
    QGroupBox *box = section(L("Interface"));
    auto *layout = static_cast<QVBoxLayout *>(box->layout());
    layout->addWidget(new PointerPreference);
    layout->addWidget(new TavrelTouchPreferences);
    if (QWidget *quickAccess = SettingsPages::createPart(QStringLiteral("quickAccess"), m_store))
        layout->addWidget(quickAccess);
    m_language = new QComboBox;
    m_language->setObjectName(QStringLiteral("languagePicker"));
    m_language->addItem(L("Automatique"), QStringLiteral("auto"));
    for (const Language &language : languages)
        m_language->addItem(QString::fromUtf8(language.label), QString::fromLatin1(language.code));
    // A code that is not in the picker makes findData() return -1, which leaves the picker with no
    // entry selected. Setting the index from code does not emit activated, so nothing is written
    // back.
    if (m_store)
        m_language->setCurrentIndex(m_language->findData(m_store->interfaceLanguage()));
    connect(m_language, &QComboBox::activated, this, [this](int index) {
        if (m_store)
            m_store->setInterfaceLanguage(m_language->itemData(index).toString(), true);
    });
    layout->addLayout(labelledRow(L("Langue"), m_language));
    return box;
}

QWidget *GeneralPreferencesView::notificationsSection()
{
    QGroupBox *box = section(L("Notifications"));
    m_notifications = new QCheckBox(L("Notifier quand une réponse est prête"));
    m_notifications->setObjectName(QStringLiteral("notificationsSwitch"));
    // toggled fires for changes made by code as well as by the user, which is why storeChanged()
    // blocks it. The handler only updates the store; saving and asking for permission wait until
    // the store reports the change.
    connect(m_notifications, &QCheckBox::toggled, this, [this](bool on) {
        if (m_store)
            m_store->setNotifications(on);
    });
    box->layout()->addWidget(m_notifications);
    return box;
}

QWidget *GeneralPreferencesView::modelSection()
{
    QGroupBox *box = section(L("Modèle local"));
    auto *layout = static_cast<QVBoxLayout *>(box->layout());
    m_available = new QLabel;
    m_available->setObjectName(QStringLiteral("modelAvailability"));
    m_available->setTextFormat(Qt::PlainText);
    layout->addWidget(m_available);
    // Created empty; storeChanged() fills it and shows it only while the model is unavailable.
    m_availabilityText = PlainLabel::caption(QString());
    m_availabilityText->setObjectName(QStringLiteral("modelAvailabilityText"));
    layout->addWidget(m_availabilityText);
    m_permissive = new QCheckBox(L("Transformation de contenus sensibles"));
    m_permissive->setObjectName(QStringLiteral("permissiveSwitch"));
    connect(m_permissive, &QCheckBox::toggled, this, [this](bool on) {
        if (m_store)
            m_store->setPermissive(on);
    });
    layout->addWidget(m_permissive);
    layout->addWidget(
        PlainLabel::caption(L("Mode optionnel pour reformuler, résumer ou traduire un contenu sensible fourni. "
                              "Désactivé par défaut, propre à cet ordinateur. Les protections intégrées du modèle "
                              "local et les permissions des outils restent actives.")));
    layout->addWidget(PlainLabel::caption(L("Les protections du modèle local restent actives.")));

    m_creativity = new QSlider(Qt::Horizontal);
    m_creativity->setObjectName(QStringLiteral("creativitySlider"));
    // The range runs from 10 to 100. It goes through the same conversion as the values, so the
    // ends of the slider match the limits of the temperature.
    m_creativity->setRange(sliderPosition(0.1), sliderPosition(1.0));
    m_creativity->setMaximumWidth(220);
    m_creativityValue = new QLabel;
    m_creativityValue->setObjectName(QStringLiteral("creativityValue"));
    QFont digits = m_creativityValue->font();
    // Digits of equal width keep the slider from shifting as the number beside it changes.
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    m_creativityValue->setFont(digits);
    // A slider reports its value during a drag by default, so the store receives the steps along
    // the way and not just the final position.
    connect(m_creativity, &QSlider::valueChanged, this, [this](int position) {
        if (m_store)
            m_store->setTemperature(temperatureAt(position));
    });
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(L("Créativité"));
    label->setBuddy(m_creativity);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(m_creativity);
    row->addWidget(m_creativityValue);
    layout->addLayout(row);
    return box;
}

// Sits outside the settings block, so onboarding and the diagnostic export remain available during
// a reset.
QWidget *GeneralPreferencesView::helpSection()
{
    QGroupBox *box = section(L("Aide"));
    box->setObjectName(QStringLiteral("helpSection"));
    auto *row = new QHBoxLayout;
    auto *onboarding = new QPushButton(L("Revoir la prise en main…"));
    onboarding->setObjectName(QStringLiteral("showOnboarding"));
    auto *diagnostics = new QPushButton(L("Exporter un diagnostic…"));
    diagnostics->setObjectName(QStringLiteral("exportDiagnostics"));
    row->addWidget(onboarding);
    row->addWidget(diagnostics);
    row->addStretch(1);
    static_cast<QVBoxLayout *>(box->layout())->addLayout(row);
    connect(onboarding, &QPushButton::clicked, this, [this] { AppServices::shared().onboarding->show(m_store); });
    connect(diagnostics, &QPushButton::clicked, this, [this] {
        if (m_store)
            TavrelDiagnostics::exportDiagnostics(*m_store);
    });
    return box;
}

// Works in two halves: first the controls are brought in line with the store, then each setting
// that differs from its last seen value is saved. Without a store the controls keep the state they
// were built with.
void GeneralPreferencesView::storeChanged()
{
    if (!m_store)
        return;
    AssistantStore &store = *m_store;
    {
        // The blockers stop the updates below from returning to the store as user input. The
        // slider shows why: a temperature of 0.333 puts it at 33, and its handler would then write
        // 0.33 over the exact value. They end with this block.
        const QSignalBlocker blockNotifications(m_notifications);
        const QSignalBlocker blockPermissive(m_permissive);
        const QSignalBlocker blockSlider(m_creativity);
        m_notifications->setChecked(store.notifications());
        m_permissive->setChecked(store.permissive());
        m_creativity->setValue(sliderPosition(store.temperature()));
    }
    // Shows one decimal in the interface language's format, so 0.72 reads 0.7, or 0,7 in French.
    // The slider moves in hundredths, so several positions share the same text.
    m_creativityValue->setText(AppLanguage::locale().toString(store.temperature(), 'f', 1));
    m_available->setText(store.available() ? L("Modèle local disponible") : L("Modèle local indisponible"));
    m_availabilityText->setText(store.availabilityText());
    m_availabilityText->setVisible(!store.available());

    // What changed while the page is shown is saved the way each setting
    // wants: notifications under their key (and the permission asked again
    // when switched on), the sensitive mode on this computer only, the
    // creativity with a data-change notice.
    if (store.notifications() != m_lastNotifications) {
        // The last value is updated before saving, here and in the two cases below. If a save
        // leads to another change signal, the nested call finds no difference and does not save
        // again.
        m_lastNotifications = store.notifications();
        Preferences::standard().set(QStringLiteral("notifications"), m_lastNotifications);
        // Reached only on a change from off to on; opening the page with notifications already on
        // does not ask again.
        if (m_lastNotifications)
            CompletionNotifier::shared().enable();
    }
    if (store.permissive() != m_lastPermissive) {
        m_lastPermissive = store.permissive();
        store.applySettings(false);
    }
    if (store.temperature() != m_lastTemperature) {
        // An exact comparison is enough, since this is a copy of the store's own value. Going from
        // 0.72 to 0.73 counts as a change even though the text shown stays 0.7.
        m_lastTemperature = store.temperature();
        store.applySettings(true);
    }
}

void GeneralPreferencesView::followResetting()
{
    // Disabling the container disables all the controls in it, and enabling it again leaves any
    // control that was disabled on its own account as it was. With no store the settings stay
    // enabled.
    m_settings->setEnabled(!(m_store && m_store->resetting()));
}
