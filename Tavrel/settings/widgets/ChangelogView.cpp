/*
 * Shows a release history as a searchable list with the notes of one release, in one of three
 * bodies: two panes, a version picker above the notes, or a placeholder when the search matches
 * nothing. The list, the picker and the search field all end in refresh(), which refills both
 * choosers, lets chooseLayout() pick the body and has fillRelease() update the notes. One scroll
 * area holds the notes and moves between the wide and the narrow body, so both show the same page.
 * m_selected holds what was chosen, while the release displayed is worked out anew from the
 * filtered entries.
 */
#include "Tavrel/settings/widgets/ChangelogView.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/settings/ReleaseHistory.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The line takes its colour from a palette role rather than a fixed colour, so it follows a
// palette change. It is made without a parent; the layout it is added to gives it one.
QFrame *changelogDivider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Forces plain text because QLabel otherwise guesses the format, and a note or search text holding
// something like <b> would be rendered as markup.
QLabel *plainLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Multiplies the point size, so a 10 pt base with a factor of 1.6 gives 16 pt. The base must be
// sized in points, since pointSizeF() returns -1 for a font sized in pixels. The weight is
// replaced too: leaving it out sets Normal, whatever the base had.
QFont scaledFont(const QFont &base, double factor, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

} // namespace

// The entries are read once here and stay as they are for the life of the page. The closing
// refresh() touches the search field, both choosers, the stack and the scroll area, so it has to
// come after all of them exist.
ChangelogView::ChangelogView(QWidget *parent) : QWidget(parent), m_entries(ReleaseHistory::bundled())
{
    setObjectName(QStringLiteral("ChangelogView"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(24, 24, 24, 24);
    auto *title = plainLabel(L("Nouveautés"));
    title->setFont(scaledFont(title->font(), 1.6, QFont::Bold));
    header->addWidget(title);
    header->addStretch(1);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(L("Rechercher"));
    m_search->setClearButtonEnabled(true);
    m_search->setMaximumWidth(220);
    header->addWidget(m_search);
    stack->addLayout(header);
    stack->addWidget(changelogDivider());

    m_body = new QStackedWidget;
    m_placeholder = plainLabel(QString());
    m_placeholder->setObjectName(QStringLiteral("noResults"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setForegroundRole(QPalette::PlaceholderText);
    // A stacked widget makes its first page current, so the placeholder is the body until
    // chooseLayout() decides otherwise.
    m_body->addWidget(m_placeholder);

    m_panes = new QWidget;
    auto *panes = new QHBoxLayout(m_panes);
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(0);
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("releases"));
    m_list->setFixedWidth(175);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panes->addWidget(m_list);
    auto *upright = new QFrame;
    upright->setFrameShape(QFrame::VLine);
    upright->setFrameShadow(QFrame::Plain);
    upright->setForegroundRole(QPalette::Mid);
    panes->addWidget(upright);
    // Kept as a member because chooseLayout() adds the scroll area to it again when the page
    // becomes wide. Its stretch of 1 gives the notes all the width left by the fixed list and the
    // line.
    m_wideRelease = new QVBoxLayout;
    m_wideRelease->setContentsMargins(0, 0, 0, 0);
    panes->addLayout(m_wideRelease, 1);
    m_body->addWidget(m_panes);

    m_narrow = new QWidget;
    auto *narrow = new QVBoxLayout(m_narrow);
    narrow->setContentsMargins(0, 0, 0, 0);
    narrow->setSpacing(0);
    auto *pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(24, 14, 24, 0);
    pickerRow->addWidget(plainLabel(L("Version")));
    m_picker = new QComboBox;
    m_picker->setObjectName(QStringLiteral("versionPicker"));
    pickerRow->addWidget(m_picker);
    pickerRow->addStretch(1);
    narrow->addLayout(pickerRow);
    m_narrowRelease = new QVBoxLayout;
    m_narrowRelease->setContentsMargins(0, 0, 0, 0);
    narrow->addLayout(m_narrowRelease, 1);
    m_body->addWidget(m_narrow);
    stack->addWidget(m_body, 1);

    m_detail = new QScrollArea;
    m_detail->setObjectName(QStringLiteral("releaseDetail"));
    // The page inside follows the viewport's width, which lets long notes wrap; the horizontal
    // scroll bar is off, so nothing wider could be reached.
    m_detail->setWidgetResizable(true);
    m_detail->setFrameShape(QFrame::NoFrame);
    m_detail->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_wideRelease->addWidget(m_detail);

    // The list's background is a colour computed from the scheme, not a palette role, so it has to
    // be set again each time the appearance changes.
    auto paintSidebar = [this] {
        QPalette palette = m_list->palette();
        palette.setColor(QPalette::Base, TavrelPalette::sidebar(TavrelAppearance::shared().scheme()));
        m_list->setPalette(palette);
    };
    paintSidebar();
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, paintSidebar);

    connect(m_search, &QLineEdit::textChanged, this, &ChangelogView::refresh);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        // Clearing and refilling the list also changes its current row. m_filling keeps those
        // changes from being taken for a choice, and the row test drops the -1 sent when no row is
        // current.
        if (!m_filling && row >= 0)
            select(m_list->item(row)->data(Qt::UserRole).toString());
    });
    // activated comes only from the user, not from setCurrentIndex(), so refilling the picker
    // needs no guard here.
    connect(m_picker, &QComboBox::activated, this, [this](int index) { select(m_picker->itemData(index).toString()); });
    refresh();
}

QString ChangelogView::search() const
{
    return m_search->text();
}

void ChangelogView::setSearch(const QString &text)
{
    m_search->setText(text);
}

// The version is stored even when the current search hides it, and refresh() never alters it.
// Clearing the search therefore brings the chosen release back.
void ChangelogView::select(const QString &version)
{
    m_selected = version;
    refresh();
}

// Computed on each call from the whole history, the search text and the current language; nothing
// is cached, so it can't lag behind the field.
QList<ChangelogEntry> ChangelogView::filtered() const
{
    return ReleaseHistory::filtered(m_entries, search(), AppLanguage::current());
}

std::optional<ChangelogEntry> ChangelogView::current() const
{
    return ReleaseHistory::current(filtered(), m_selected);
}

QString ChangelogView::layoutShown() const
{
    if (m_body->currentWidget() == m_panes)
        return QStringLiteral("panes");
    if (m_body->currentWidget() == m_narrow)
        return QStringLiteral("picker");
    return QStringLiteral("placeholder");
}

void ChangelogView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first show selects the first entry, which is what marks a row in the list. Later shows
    // find m_selected set and keep the user's choice.
    if (!m_selected && !m_entries.isEmpty())
        select(m_entries.first().version);
}

void ChangelogView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    chooseLayout();
}

// An empty result wins over the width; otherwise 650 gives the two panes and 649 the picker. It
// runs on each resize as well as on each refresh, hence the early return when the body is already
// right.
void ChangelogView::chooseLayout()
{
    const QList<ChangelogEntry> shown = filtered();
    QWidget *wanted = shown.isEmpty() ? m_placeholder : width() >= twoPaneWidth ? m_panes : m_narrow;
    if (m_body->currentWidget() == wanted)
        return;
    m_body->setCurrentWidget(wanted);
    // The placeholder has no holder, so the scroll area stays in the body it was last in. If the
    // window is narrowed meanwhile, the parent comparison below notices when results return, and
    // addWidget() moves the area over.
    QVBoxLayout *holder = wanted == m_panes ? m_wideRelease : wanted == m_narrow ? m_narrowRelease : nullptr;
    if (holder && m_detail->parentWidget() != holder->parentWidget())
        holder->addWidget(m_detail);
}

void ChangelogView::refresh()
{
    const QList<ChangelogEntry> shown = filtered();
    const std::optional<ChangelogEntry> release = ReleaseHistory::current(shown, m_selected);
    m_placeholder->setText(L("Aucun résultat pour « %@ »", search()));

    // Must be set before clear(): without it, the row changes below would call select(), which
    // calls refresh() again in the middle of the fill.
    m_filling = true;
    m_list->clear();
    m_picker->clear();
    for (const ChangelogEntry &entry : shown) {
        auto *item = new QListWidgetItem(m_list);
        // The version is the key carried by both the list items and the picker entries; the
        // handlers read it back instead of relying on row numbers, which change with the search.
        item->setData(Qt::UserRole, entry.version);
        auto *row = new QWidget;
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(12, 8, 12, 8);
        rowLayout->setSpacing(5);
        auto *version = plainLabel(entry.version);
        version->setFont(scaledFont(version->font(), 1.0, QFont::DemiBold));
        rowLayout->addWidget(version);
        auto *day = plainLabel(ReleaseHistory::date(entry, AppLanguage::locale()));
        day->setFont(scaledFont(day->font(), 0.85));
        day->setForegroundRole(QPalette::PlaceholderText);
        rowLayout->addWidget(day);
        // An item does not measure the widget placed over it, so the row's height has to be handed
        // over explicitly.
        item->setSizeHint(row->sizeHint());
        m_list->setItemWidget(item, row);
        // Only the chosen version is marked: a fallback shows no selected row.
        if (m_selected && entry.version == *m_selected)
            m_list->setCurrentItem(item);
        m_picker->addItem(entry.version, entry.version);
    }
    // Unlike the list, the picker shows the fallback release too, so that its text matches the
    // notes below it.
    if (release)
        m_picker->setCurrentIndex(m_picker->findData(release->version));
    m_filling = false;
    chooseLayout();
    fillRelease();
}

// Rebuilds the notes only when the version changes, so typing a search that keeps the same release
// leaves the scroll position alone. The widget test matters on the first run, when both versions
// are empty and would compare equal although nothing has been built yet.
void ChangelogView::fillRelease()
{
    const std::optional<ChangelogEntry> release = current();
    const std::optional<QString> version = release ? std::optional<QString>(release->version) : std::nullopt;
    if (version == m_shownVersion && m_detail->widget())
        return;
    m_shownVersion = version;
    // A new release starts from the top.
    delete m_detail->takeWidget();
    // The scroll area owns the new page. With no release it gets an empty widget, so the next
    // empty result can return early.
    m_detail->setWidget(release ? buildRelease(*release) : new QWidget);
    m_detail->verticalScrollBar()->setValue(0);
}

// Returns a page without a parent, which the caller must hand to an owner. Texts, date and colours
// are fixed at the time of building.
QWidget *ChangelogView::buildRelease(const ChangelogEntry &entry) const
{
    auto *frame = new QWidget;
    frame->setObjectName(QStringLiteral("release"));
    auto *outer = new QHBoxLayout(frame);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget;
    column->setMaximumWidth(760);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(24);
    // Up to 760 wide at the leading edge; a wider window leaves the rest empty.
    outer->addWidget(column, 1);
    outer->addStretch(0);

    auto *heading = new QVBoxLayout;
    heading->setSpacing(10);
    // Compares with the first entry of the whole history, not of the filtered list; otherwise a
    // search would put the badge on an older release.
    if (!m_entries.isEmpty() && entry.version == m_entries.first().version) {
        auto *badge = new QHBoxLayout;
        badge->setSpacing(6);
        auto *symbol = new QLabel;
        // Rendered for the screen's pixel ratio, so that the 13-unit symbol stays sharp on a dense
        // display.
        symbol->setPixmap(PaneSymbols::pixmap(QStringLiteral("sparkles"), 13, devicePixelRatioF(),
                                              palette().color(QPalette::PlaceholderText)));
        badge->addWidget(symbol);
        auto *label = plainLabel(L("Version actuelle"));
        label->setObjectName(QStringLiteral("currentVersionBadge"));
        label->setFont(scaledFont(label->font(), 0.85, QFont::Medium));
        label->setForegroundRole(QPalette::PlaceholderText);
        badge->addWidget(label);
        badge->addStretch(1);
        heading->addLayout(badge);
    }
    auto *title = plainLabel(QStringLiteral("Tavrel ") + entry.version);
    title->setObjectName(QStringLiteral("releaseTitle"));
    title->setFont(scaledFont(title->font(), 2.2, QFont::DemiBold));
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    heading->addWidget(title);
    auto *day = plainLabel(ReleaseHistory::date(entry, AppLanguage::locale()));
    day->setForegroundRole(QPalette::PlaceholderText);
    heading->addWidget(day);
    stack->addLayout(heading);

    const QColor teal(48, 176, 199);
    for (const QString &line : ReleaseHistory::notes(entry, AppLanguage::current())) {
        auto *row = new QHBoxLayout;
        row->setSpacing(14);
        auto *mark = new QLabel;
        mark->setPixmap(WindowGlyphs::icon(QStringLiteral("tavrel-checkmark-circle"), teal).pixmap(16, 16));
        mark->setContentsMargins(0, 2, 0, 0);
        // Top alignment keeps the mark beside the first line when a note wraps; the margin of 2
        // lowers it slightly towards the text.
        row->addWidget(mark, 0, Qt::AlignTop);
        auto *text = plainLabel(line);
        text->setObjectName(QStringLiteral("noteLine"));
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        row->addWidget(text, 1);
        stack->addLayout(row);
    }
    // The page is stretched to at least the viewport's height, and this takes up the spare space
    // so that short notes stay together at the top.
    stack->addStretch(1);
    return frame;
}
