/*
 * Shows the stored touch preference in a picker and writes the user's pick back. The shared
 * TavrelTouchChoice holds the value, so the view reloads from it whenever it reports a change,
 * wherever that change was made.
 */
#include "Tavrel/services/widgets/TavrelTouchPreferences.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/services/TavrelTouchChoice.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

TavrelTouchPreferences::TavrelTouchPreferences(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TavrelTouchPreferences"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(L("Commandes tactiles"));
    row->addWidget(label);
    row->addStretch(1);
    m_picker = new QComboBox;
    m_picker->setObjectName(QStringLiteral("touchLayoutPicker"));
    // The data strings are the values stored and searched by findData(); the visible texts pass
    // through L() and are no keys.
    m_picker->addItem(L("Automatique"), QStringLiteral("automatic"));
    m_picker->addItem(L("Agrandies"), QStringLiteral("always"));
    m_picker->addItem(L("Compactes"), QStringLiteral("compact"));
    label->setBuddy(m_picker);
    row->addWidget(m_picker);
    layout->addLayout(row);
    layout->addWidget(PlainLabel::caption(L("Les commandes s’agrandissent lorsqu’un écran tactile compatible est "
                                            "détecté. Les graphiques se consultent aussi au toucher.")));

    // Needs the items above: on an empty picker findData() would return -1.
    showChoice();
    // activated comes only from the user's pick, not from setCurrentIndex(), so showChoice() does
    // not write the value back.
    connect(m_picker, &QComboBox::activated, this,
            [this](int index) { TavrelTouchChoice::shared().setPreference(m_picker->itemData(index).toString()); });
    connect(&TavrelTouchChoice::shared(), &TavrelTouchChoice::changed, this, &TavrelTouchPreferences::showChoice);
}

void TavrelTouchPreferences::showChoice()
{
    // A stored value that is none of the three leaves the picker blank.
    m_picker->setCurrentIndex(m_picker->findData(TavrelTouchChoice::shared().preference()));
}
