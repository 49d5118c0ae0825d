/*
 * Lays out a statistics page under a title and a two-button source switch. One content widget
 * exists at a time: the constructor starts with the in-application statistics, and setExternal()
 * deletes the current page and builds the other. Clicks on the switch and calls from code both go
 * through setExternal(), which keeps the buttons, the flag and the page in step.
 */
#include "Tavrel/providers/widgets/ZefraStatisticsSettings.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/providers/widgets/ExternalAccountStatisticsView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Used both for the title and in fonts(), so the font loaded ahead is the one drawn. A style size
// of 20 points would give 26.
QFont titleFont()
{
    QFont large = WindowText::font(WindowText::Style::title2);
    large.setPointSizeF(large.pointSizeF() * 1.3);
    large.setWeight(QFont::DemiBold);
    return large;
}

} // namespace

QList<QFont> ZefraStatisticsSettings::fonts()
{
    return QList<QFont>{titleFont()} + UsageStatisticsView::fonts();
}

ZefraStatisticsSettings::ZefraStatisticsSettings(AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_store(store), m_switch(new QWidget), m_inApp(new QPushButton(L("Dans Tavrel"))),
      m_accounts(new QPushButton(L("Comptes externes"))), m_column(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("statisticsSettings"));
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    auto *header = new QWidget;
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(28, 28, 28, 8);
    headerColumn->setSpacing(16);
    QLabel *title = WindowText::label(L("Statistiques"), WindowText::Style::title2);
    title->setFont(titleFont());
    headerColumn->addWidget(title);

    m_switch->setObjectName(QStringLiteral("statisticsSource"));
    m_switch->setAccessibleName(L("Source"));
    m_switch->setMaximumWidth(switchMaximumWidth);
    auto *segments = new QHBoxLayout(m_switch);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // A button group is exclusive by default, so checking one segment unchecks the other. The
    // switch widget owns it.
    auto *group = new QButtonGroup(m_switch);
    for (QAbstractButton *segment : {m_inApp, m_accounts}) {
        segment->setCheckable(true);
        static_cast<QPushButton *>(segment)->setAutoDefault(false);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(segment);
        segments->addWidget(segment);
    }
    m_inApp->setObjectName(QStringLiteral("sourceInApp"));
    m_accounts->setObjectName(QStringLiteral("sourceExternal"));
    m_inApp->setChecked(true);
    // Connected to clicked, which setChecked() does not emit, so the updates made in setExternal()
    // do not call it again.
    connect(m_inApp, &QAbstractButton::clicked, this, [this] { setExternal(false); });
    connect(m_accounts, &QAbstractButton::clicked, this, [this] { setExternal(true); });
    headerColumn->addWidget(m_switch);
    m_column->addWidget(header);
    m_content = new UsageStatisticsView;
    // The stretch of 1 gives the page the height the header leaves.
    m_column->addWidget(m_content, 1);
}

// Asking for the source already shown returns at once and keeps its page. After a real change, a
// pointer obtained earlier from content() is no longer valid.
void ZefraStatisticsSettings::setExternal(bool external)
{
    if (external == m_external)
        return;
    m_external = external;
    // Qt ignores unchecking the checked button of an exclusive group, so it is the call that
    // checks the other button that moves the mark.
    m_inApp->setChecked(!external);
    m_accounts->setChecked(external);
    // The page left behind keeps no state: the other one is built anew.
    delete m_content;
    // The casts give both branches of the conditional one common type.
    m_content = external ? static_cast<QWidget *>(new ExternalAccountStatisticsView(m_store))
                         : static_cast<QWidget *>(new UsageStatisticsView);
    m_column->addWidget(m_content, 1);
}
