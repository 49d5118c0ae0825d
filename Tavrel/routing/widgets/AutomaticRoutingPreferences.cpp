/*
 * Shows the routing policies in a combo box with an explanation of the current one below. A choice
 * is written to the preferences at once, then refresh() reads it back, so box and text follow what
 * is stored and not what was clicked.
 */
#include "Tavrel/routing/widgets/AutomaticRoutingPreferences.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QLabel *captionLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = label->font();
    caption.setPixelSize(12);
    label->setFont(caption);
    return label;
}

QString preferenceKey()
{
    return QString::fromLatin1(AutomaticRoutingPolicy::preferenceKey);
}

} // namespace

AutomaticRoutingPreferences::AutomaticRoutingPreferences(QWidget *parent) : QGroupBox(L("Mode Auto"), parent)
{
    setObjectName(QStringLiteral("automaticRoutingPreferences"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_picker = new QComboBox(this);
    // The raw value travels as item data for choose() to store. Items stand in the order of
    // allCases(), on which refresh() relies for its index.
    for (AutomaticRoutingPolicy policy : AutomaticRoutingPolicy::allCases())
        m_picker->addItem(policy.title(), policy.rawValue());
    form->addRow(L("Préférence"), m_picker);
    layout->addLayout(form);
    m_detail = captionLabel(this);
    layout->addWidget(m_detail);
    QLabel *note = captionLabel(this);
    note->setText(L("Les services externes doivent être connectés. Leur coût ou leur consommation de quota restent "
                    "ceux du fournisseur."));
    layout->addWidget(note);
    refresh();
    // activated is emitted for the user's choices only, not for setCurrentIndex(), so refresh()
    // cannot write a preference. That keeps an unknown stored value intact until someone picks a
    // policy.
    connect(m_picker, &QComboBox::activated, this, &AutomaticRoutingPreferences::choose);
}

void AutomaticRoutingPreferences::refresh()
{
    // A stored value that is no policy reads as balanced but stays stored
    // until the user picks one.
    const AutomaticRoutingPolicy policy = AutomaticRoutingPolicy::current();
    m_picker->setCurrentIndex(int(AutomaticRoutingPolicy::allCases().indexOf(policy)));
    m_detail->setText(policy.detail());
}

void AutomaticRoutingPreferences::choose(int index)
{
    const QString raw = m_picker->itemData(index).toString();
    Preferences::standard().set(preferenceKey(), raw);
    refresh();
}
