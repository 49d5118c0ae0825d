/*
 * Joins a section list and a page area through the shared SettingsSelection. A choice in the list
 * goes to pick, which only sets the shared section; the sectionChanged signal then reaches
 * showSection, which marks the row and replaces the page with a new one from SettingsPages. A
 * change made elsewhere takes the same path from the signal on. Touch mode, appearance and a
 * running reset affect only the side. ZefraWindows::settings sets the selection before it opens
 * the window, so a new view starts on the requested section.
 */
#include "Tavrel/settings/widgets/ZefraSettingsView.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/settings/SettingsSelection.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/ZefraScreenFit.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Holds the section as an integer, which pick and showSection read back; Qt::UserRole holds its
// raw value beside it.
constexpr int sectionRole = Qt::UserRole + 1;
constexpr int groupGap = 14;

const QString windowIdentifier = QStringLiteral("settings");

// The pages of "actions" do not scroll by themselves.
QWidget *scrolled(QWidget *page)
{
    auto *area = new QScrollArea;
    area->setObjectName(QStringLiteral("settingsPageScroll"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    // The area now owns the page. showSection keeps the area as m_page, so deleting it later
    // deletes the page too.
    area->setWidget(page);
    return area;
}

} // namespace

ZefraSettingsView::ZefraSettingsView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("ZefraSettingsView"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_side = new QWidget;
    m_side->setObjectName(QStringLiteral("settingsSide"));
    m_side->setFixedWidth(sidebarWidth);
    m_side->setAutoFillBackground(true);
    auto *sideLayout = new QVBoxLayout(m_side);
    sideLayout->setContentsMargins(8, 12, 8, 12);
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("settingsSidebar"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setIconSize(QSize(16, 16));
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    // The side's colour shows through. Said in the palette: a style sheet of
    // its own would style the list and its parts again at each opening.
    QPalette clear = m_list->palette();
    clear.setBrush(QPalette::Base, Qt::transparent);
    m_list->setPalette(clear);
    sideLayout->addWidget(m_list);
    layout->addWidget(m_side);

    auto *detail = new QWidget;
    detail->setObjectName(QStringLiteral("settingsDetail"));
    m_detail = new QVBoxLayout(detail);
    m_detail->setContentsMargins(0, 0, 0, 0);
    m_detail->setSpacing(0);
    layout->addWidget(detail, 1);

    // The rows start at the default m_rowHeight; the touch handler below changes that value and
    // sizes the same rows again.
    buildList();
    tavrelFollowTouch(m_list, [this](bool touch) {
        m_rowHeight = touch ? TavrelTouchLayout::touchRow : TavrelTouchLayout::compactRow;
        applyRowHeights();
    });
    applySidebarColour();
    followResetting();

    // Follows the current item rather than clicks, so moving through the list with the arrow keys
    // changes the page as well.
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) { pick(item); });
    connect(&SettingsSelection::shared(), &SettingsSelection::sectionChanged, this, &ZefraSettingsView::showSection);
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &ZefraSettingsView::applySidebarColour);
    if (m_store)
        connect(m_store, &AssistantStore::resettingChanged, this, &ZefraSettingsView::followResetting);
    // The signal reports only later changes, so the first page has to be asked for here.
    showSection(SettingsSelection::shared().section());
}

ZefraSettingsView::~ZefraSettingsView() = default;

void ZefraSettingsView::buildList()
{
    // Clearing and filling can change the current item; unblocked, that would reach pick and alter
    // the shared section.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    // Drawn on a worker while the window is made: its first paint finds them.
    QStringList icons;
    for (SettingsSection section : SettingsSections::allCases())
        icons.append(SettingsSections::iconName(section));
    TavrelIcons::prepare(icons, m_list->iconSize(), m_list->devicePixelRatioF());
    // The gap goes in once, before the first section of the trailing group. This relies on
    // allCases listing that group last; a leading section placed after it would end up below the
    // gap.
    bool gapAdded = false;
    for (SettingsSection section : SettingsSections::allCases()) {
        if (SettingsSections::inTrailingGroup(section) && !gapAdded) {
            // The gap between the two groups takes no clicks.
            auto *gap = new QListWidgetItem(m_list);
            gap->setFlags(Qt::NoItemFlags);
            gap->setSizeHint(QSize(1, groupGap));
            gapAdded = true;
        }
        auto *item = new QListWidgetItem(TavrelIcons::icon(SettingsSections::iconName(section)),
                                         SettingsSections::title(section), m_list);
        item->setData(sectionRole, static_cast<int>(section));
        item->setData(Qt::UserRole, SettingsSections::rawValue(section));
    }
    applyRowHeights();
}

void ZefraSettingsView::applyRowHeights()
{
    for (int row = 0; row < m_list->count(); ++row) {
        QListWidgetItem *item = m_list->item(row);
        // The gap is recognised by its lack of flags and keeps its 14 pixels, whatever the row
        // height.
        if (item->flags() != Qt::NoItemFlags)
            item->setSizeHint(QSize(1, m_rowHeight));
    }
}

void ZefraSettingsView::applySidebarColour()
{
    QPalette palette = m_side->palette();
    const QColor colour = TavrelPalette::sidebar(TavrelAppearance::shared().scheme());
    palette.setColor(QPalette::Window, colour);
    m_side->setPalette(palette);
    // A fully transparent sidebar colour turns the filling off, so what lies behind the side shows
    // through.
    m_side->setAutoFillBackground(colour.alpha() > 0);
}

void ZefraSettingsView::pick(QListWidgetItem *item)
{
    // The item is null when the list loses its current row.
    if (!item || item->flags() == Qt::NoItemFlags)
        return;
    // The page is not shown from here: it comes back through sectionChanged, so a choice in the
    // list and a link from elsewhere behave alike.
    SettingsSelection::shared().setSection(static_cast<SettingsSection>(item->data(sectionRole).toInt()));
}

// Each call builds a new page, even for the section already shown.
void ZefraSettingsView::showSection(SettingsSection section)
{
    m_section = section;
    for (int row = 0; row < m_list->count(); ++row) {
        QListWidgetItem *item = m_list->item(row);
        if (item->flags() != Qt::NoItemFlags && item->data(sectionRole).toInt() == static_cast<int>(section)) {
            // Marking the row is an answer to the selection; unblocked, it would come back through
            // pick and set the selection again.
            const QSignalBlocker blocker(m_list);
            m_list->setCurrentItem(item);
        }
    }

    // The old page may be the sender of this change (a link to another
    // section), so it goes once control returns to the event loop.
    if (m_page) {
        // The old page lives on until the event loop deletes it, so it is hidden and taken out of
        // the layout now; otherwise it would share the space with the new one.
        m_page->hide();
        m_detail->removeWidget(m_page);
        m_page->deleteLater();
    }
    // m_store turns null if the store is destroyed, and the factory then receives nullptr. With no
    // page registered, a bare widget stands in, so the area is still filled.
    QWidget *page = SettingsPages::create(section, m_store);
    if (!page) {
        page = new QWidget;
        page->setObjectName(QStringLiteral("settingsPlaceholder"));
    } else if (section == SettingsSection::actions) {
        page = scrolled(page);
    }
    page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_page = page;
    m_detail->addWidget(page);
}

void ZefraSettingsView::followResetting()
{
    // No store counts as no reset. Only the list is held back: a change of SettingsSelection made
    // elsewhere still switches the page.
    m_side->setEnabled(!(m_store && m_store->resetting()));
}

namespace ZefraWindows {

void settings(AssistantStore *store, SettingsSection section)
{
    // Comes before open: a view built by open reads this section in its constructor, and one that
    // already exists switches through the signal.
    SettingsSelection::shared().setSection(section);
    open(windowIdentifier, [] { return L("Paramètres"); }, QSize(1000, 730), {},
         [store]() -> QWidget * { return new ZefraSettingsView(store); });
    ZefraWindowController *controller = ZefraWindows::controller(windowIdentifier);
    // The minimum size can only be set once there is a window to carry it.
    if (!controller || !controller->window())
        return;
    ZefraScreenFit::setMinimum(controller->window(), settingsMinimumSize);
}

} // namespace ZefraWindows
