/*
 * Builds the lock settings and connects them in both directions: clicks and choices go to the
 * privacy object, and its stateChanged signal brings the result back through showState(). The
 * widgets are set from that object, so a refused or failed change leaves them showing the real
 * state.
 */
#include "Tavrel/services/widgets/TavrelPrivacyPreferences.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TavrelPrivacyPreferences::TavrelPrivacyPreferences(TavrelPrivacy *privacy, QWidget *parent)
    : QWidget(parent), m_privacy(privacy ? *privacy : TavrelPrivacy::shared())
{
    setObjectName(QStringLiteral("TavrelPrivacyPreferences"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *box = new QGroupBox(L("Verrouillage de l’app"));
    outer->addWidget(box);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(8);

    m_toggle = new QCheckBox(L("Protéger Tavrel avec l’empreinte ou le mot de passe"));
    m_toggle->setObjectName(QStringLiteral("privacyLockToggle"));
    layout->addWidget(m_toggle);

    // The delay and the lock button share one container, so showState() can hide them together.
    m_enabledRows = new QWidget;
    auto *rows = new QVBoxLayout(m_enabledRows);
    rows->setContentsMargins(0, 0, 0, 0);
    auto *delayRow = new QHBoxLayout;
    auto *delayLabel = new QLabel(L("Verrouiller lorsque vous quittez l’app"));
    delayRow->addWidget(delayLabel);
    delayRow->addStretch(1);
    m_delay = new QComboBox;
    m_delay->setObjectName(QStringLiteral("privacyLockDelay"));
    // The item data is the delay in seconds, stored as qlonglong; showState() looks it up with the
    // same type.
    m_delay->addItem(L("Immédiatement"), qlonglong(0));
    m_delay->addItem(L("Après 1 minute"), qlonglong(60));
    m_delay->addItem(L("Après 5 minutes"), qlonglong(300));
    delayLabel->setBuddy(m_delay);
    delayRow->addWidget(m_delay);
    rows->addLayout(delayRow);
    auto *lockRow = new QHBoxLayout;
    m_lockNow = new QPushButton(L("Verrouiller maintenant"));
    m_lockNow->setObjectName(QStringLiteral("lockNow"));
    lockRow->addWidget(m_lockNow);
    lockRow->addStretch(1);
    rows->addLayout(lockRow);
    layout->addWidget(m_enabledRows);

    layout->addWidget(
        PlainLabel::caption(L("L’empreinte ou le mot de passe de l’ordinateur protège l’accès à l’app. Verrouillage "
                              "au lancement et à la mise en veille. Les fichiers ne sont pas chiffrés par cette "
                              "option.")));
    m_error = PlainLabel::caption(QString());
    m_error->setObjectName(QStringLiteral("privacyError"));
    layout->addWidget(m_error);

    // The switch shows the lock's state, not the click: it moves once the
    // owner has said yes.
    connect(m_toggle, &QCheckBox::clicked, this, [this](bool wanted) {
        // Qt has already flipped the box when clicked arrives, so it is put back first. With the
        // lock off, a click passes wanted = true, the box returns to unchecked, and
        // setEnabled(true) starts. setChecked() does not emit clicked, so this does not loop.
        m_toggle->setChecked(m_privacy.enabled());
        Async::detach(m_privacy.setEnabled(wanted));
    });
    // activated is emitted for the user's choices alone, so setCurrentIndex() in showState() does
    // not write the delay back.
    connect(m_delay, &QComboBox::activated, this,
            [this](int index) { m_privacy.setDelay(m_delay->itemData(index).toLongLong()); });
    connect(m_lockNow, &QPushButton::clicked, this, [this] { m_privacy.lock(); });
    connect(&m_privacy, &TavrelPrivacy::stateChanged, this, &TavrelPrivacyPreferences::showState);
    showState();
}

void TavrelPrivacyPreferences::showState()
{
    m_toggle->setChecked(m_privacy.enabled());
    // No second request can be started from the switch while an authentication is running.
    m_toggle->setEnabled(!m_privacy.authenticating());
    m_enabledRows->setVisible(m_privacy.enabled());
    // A delay that is not among the items, such as 120, gives -1 and leaves the box with no
    // current choice.
    m_delay->setCurrentIndex(m_delay->findData(qlonglong(m_privacy.delay())));
    const std::optional<QString> error = m_privacy.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}
