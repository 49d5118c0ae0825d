#include "Tavrel/services/widgets/TavrelQuickAccessPreference.h"

#include "Tavrel/library/Localization.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QVBoxLayout>

TavrelQuickAccessPreference::TavrelQuickAccessPreference(TavrelQuickAccess *quick, QWidget *parent)
    : QWidget(parent), m_quick(quick)
{
    setObjectName(QStringLiteral("TavrelQuickAccessPreference"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *row = new QHBoxLayout;
    m_toggle = new QCheckBox;
    m_toggle->setObjectName(QStringLiteral("quickAccessToggle"));
    row->addWidget(m_toggle);
    row->addStretch(1);
    m_key = new QKeySequenceEdit(TavrelQuickAccess::key());
    m_key->setObjectName(QStringLiteral("quickAccessKey"));
    m_key->setMaximumWidth(160);
    row->addWidget(m_key);
    layout->addLayout(row);
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("quickAccessError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setForegroundRole(QPalette::PlaceholderText);
    QFont small = m_error->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_error->setFont(small);
    layout->addWidget(m_error);

    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) {
        if (m_quick)
            m_quick->configure(on);
        showState();
    });
    connect(m_key, &QKeySequenceEdit::editingFinished, this, [this] {
        const QKeySequence chosen = m_key->keySequence();
        if (!chosen.isEmpty() && m_quick)
            m_quick->setKey(QKeySequence(chosen[0]));
        showState();
    });
    if (m_quick)
        connect(m_quick, &TavrelQuickAccess::errorChanged, this, &TavrelQuickAccessPreference::showState);
    showState();
}

void TavrelQuickAccessPreference::showState()
{
    {
        const QSignalBlocker blocker(m_toggle);
        m_toggle->setChecked(TavrelQuickAccess::enabled());
    }
    m_toggle->setText(L("Accès rapide avec %@", TavrelQuickAccess::keyText()));
    m_key->setEnabled(TavrelQuickAccess::enabled());
    const std::optional<QString> error = m_quick ? m_quick->error() : std::nullopt;
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}
