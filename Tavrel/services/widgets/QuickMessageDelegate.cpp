/*
 * Answers size and paint requests for wrapped text rows from two caches. Sizes are kept by width
 * and row number, so the model's signals must shift or blank them as rows move or change. Text
 * layouts are kept by their content (text, font, width, direction, alignment) and need no such
 * upkeep. A size request missing from the first cache goes through measure(), which takes its
 * layout from laidOut(); paint() asks laidOut() too and so can reuse that layout. Rows outside the
 * plain case fall back to the standard delegate.
 */
#include "Tavrel/services/widgets/QuickMessageDelegate.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The list measures at its width with and without its scroll bar (and at
// none), and while the panel settles: the widths asked for last are kept.
constexpr size_t keptWidths = 8;
// About two screens of rows.
constexpr size_t keptLayouts = 64;

} // namespace

QuickMessageDelegate::QuickMessageDelegate(QAbstractItemModel *model, QObject *parent) : QStyledItemDelegate(parent)
{
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top, const QModelIndex &bottom) { forget(top.row(), bottom.row()); });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        for (auto &[width, sizes] : m_sizes) {
            // A list that ends before the new rows needs no shift, since rows past its end count
            // as unmeasured. With five sizes, inserting rows 2 to 3 gives seven: 2 and 3 are blank
            // and the old row 2 is now row 4.
            if (first <= int(sizes.size()))
                sizes.insert(sizes.begin() + first, size_t(last - first + 1), QSize());
        }
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &, int first, int last) {
        for (auto &[width, sizes] : m_sizes) {
            // The end is clamped because a list may stop short of the model's last row: with five
            // sizes, removing rows 3 to 7 erases entries 3 and 4.
            if (first < int(sizes.size()))
                sizes.erase(sizes.begin() + first,
                                 sizes.begin() + std::min<int>(last + 1, int(sizes.size())));
        }
    });
    // After a reset or a new layout a row number may stand for another text, so sizes kept by row
    // can't be carried over.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { m_sizes.clear(); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { m_sizes.clear(); });
}

void QuickMessageDelegate::forget(int first, int last)
{
    for (auto &[width, sizes] : m_sizes) {
        // A default QSize is invalid, which sizeHint() reads as not yet measured.
        for (int row = std::max(first, 0); row <= last && row < int(sizes.size()); ++row)
            sizes[size_t(row)] = QSize();
    }
}

QSize QuickMessageDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int row = index.row();
    const int width = option.rect.width();
    auto found =
        std::find_if(m_sizes.begin(), m_sizes.end(), [width](const auto &kept) { return kept.first == width; });
    if (found == m_sizes.end()) {
        if (m_sizes.size() >= keptWidths)
            m_sizes.erase(m_sizes.begin());
        m_sizes.emplace_back(width, std::vector<QSize>());
        found = std::prev(m_sizes.end());
    } else if (std::next(found) != m_sizes.end()) {
        // Most recently asked last, so the oldest width goes first.
        std::rotate(found, std::next(found), m_sizes.end());
        found = std::prev(m_sizes.end());
    }
    std::vector<QSize> &sizes = found->second;
    if (row >= 0 && row < int(sizes.size()) && sizes[size_t(row)].isValid())
        return sizes[size_t(row)];
    const QSize measured = measure(option, index);
    ++m_measured;
    if (row >= 0) {
        // Rows skipped by this growth get invalid sizes, so each is still measured when it is
        // asked for.
        if (row >= int(sizes.size()))
            sizes.resize(size_t(row) + 1);
        sizes[size_t(row)] = measured;
    }
    return measured;
}

QSize QuickMessageDelegate::measure(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget *widget = option.widget;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    // The same width paint() computes for its text rectangle; if the two differed, a drawn row
    // would miss the layout made here. With a style margin of 2, margin is 3 and a 300 pixel row
    // leaves 294.
    const int width = opt.rect.width() - 2 * margin;
    // The text wrapped at the row's width, as the style lays it out to
    // measure it; anything else is left to the style.
    const bool plain = !opt.text.isEmpty() && (opt.features & QStyleOptionViewItem::WrapText) &&
                       !(opt.features & (QStyleOptionViewItem::HasCheckIndicator |
                                         QStyleOptionViewItem::HasDecoration)) &&
                       opt.rect.isValid() && width > 0;
    if (!plain)
        return QStyledItemDelegate::sizeHint(option, index);
    const Laid &laid = laidOut(opt, width);
    const QSize text(int(std::ceil(laid.widest)) + 2 * margin, int(std::ceil(laid.height)));
    // Only the first plain row under a style pays for the style's own measuring. If the style
    // answers 206x38 where the text comes to 206x34, 0x4 is kept and added to later rows. Another
    // style object makes it learn again.
    if (m_margins.style != style) {
        m_margins.added = QStyledItemDelegate::sizeHint(option, index) - text;
        m_margins.style = style;
    }
    return text + m_margins.added;
}

// Returns a reference into m_laid, which a further call may reorder, shrink or reallocate: use it
// before calling again.
const QuickMessageDelegate::Laid &QuickMessageDelegate::laidOut(const QStyleOptionViewItem &option, int width) const
{
    const Qt::Alignment alignment = QStyle::visualAlignment(option.direction, option.displayAlignment);
    const auto same = [&](const Laid &laid) {
        return laid.width == width && laid.direction == option.direction && laid.alignment == alignment &&
               laid.text == option.text && laid.font == option.font;
    };
    auto found = std::find_if(m_laid.begin(), m_laid.end(), same);
    if (found != m_laid.end()) {
        // Moving a hit to the back keeps the front entry the one unused for longest, which is the
        // one dropped when the cache is full.
        std::rotate(found, std::next(found), m_laid.end());
        return m_laid.back();
    }
    // A streamed row's previous piece is not drawn again: its glyphs go.
    std::erase_if(m_laid, [&](const Laid &laid) {
        // When "Bonjour" arrives, a layout of "Bon" at the same width is dropped. Should that
        // shorter text belong to another row, it is merely laid out again when next needed.
        return laid.width == width && laid.text.size() < option.text.size() && option.text.startsWith(laid.text);
    });
    if (m_laid.size() >= keptLayouts)
        m_laid.erase(m_laid.begin());
    // As the style lays a row's text out to draw it.
    Laid laid;
    laid.text = option.text;
    laid.font = option.font;
    laid.width = width;
    laid.direction = option.direction;
    laid.alignment = alignment;
    laid.layout = std::make_shared<QTextLayout>(option.text, option.font);
    QTextOption textOption;
    textOption.setWrapMode(option.features & QStyleOptionViewItem::WrapText ? QTextOption::WordWrap
                                                                            : QTextOption::ManualWrap);
    textOption.setTextDirection(option.direction);
    textOption.setAlignment(alignment);
    laid.layout->setTextOption(textOption);
    // Keeps the shaped glyphs: drawing would shape the text again otherwise.
    laid.layout->setCacheEnabled(true);
    laid.layout->beginLayout();
    // createLine() returns an invalid line once the text is used up. Lines are stacked by the
    // running height: with two lines of 17, the second starts at y 17 and the total is 34.
    for (QTextLine line = laid.layout->createLine(); line.isValid(); line = laid.layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, laid.height));
        laid.height += line.height();
        laid.widest = std::max(laid.widest, line.naturalTextWidth());
        // One line that is too wide, such as a long word with no break in it, leaves this false
        // for good, and paint() then hands the row to the style.
        laid.fits = laid.fits && line.naturalTextWidth() <= width;
    }
    laid.layout->endLayout();
    m_laid.push_back(std::move(laid));
    return m_laid.back();
}

void QuickMessageDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect textRect = opt.rect.adjusted(margin, 0, -margin, 0);
    // Rows with a check, an icon or a selection, and texts the style would
    // elide, are drawn by the style itself.
    const bool plain =
        !opt.text.isEmpty() &&
        !(opt.features & (QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration)) &&
        !(opt.state & (QStyle::State_Selected | QStyle::State_Editing)) && textRect.width() > 0;
    const Laid *laid = plain ? &laidOut(opt, textRect.width()) : nullptr;
    const QSize size = laid ? laid->layout->boundingRect().size().toSize() : QSize();
    // A layout taller than its rectangle also goes to the style, which can elide it; drawing it
    // here would just cut it off at the clip.
    if (!laid || !laid->fits || size.height() > textRect.height()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The row's panel and focus as the style draws them, then its text at
    // the place the style gives it.
    QStyleOptionViewItem frame = opt;
    // Without text and the display flag the style paints the panel and focus only; otherwise the
    // text would be drawn twice.
    frame.text.clear();
    frame.features &= ~QStyleOptionViewItem::HasDisplay;
    style->drawControl(QStyle::CE_ItemViewItem, &frame, painter, widget);
    QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
        group = QPalette::Inactive;
    // Only the top of this rectangle is used, as the layout already aligns its lines horizontally
    // within the full width. A text 34 high, centred in a row of 40, starts 3 pixels down.
    const QRect placed =
        QStyle::alignedRect(Qt::LayoutDirectionAuto, opt.displayAlignment & Qt::AlignVertical_Mask, size, textRect);
    painter->save();
    painter->setClipRect(opt.rect, Qt::IntersectClip);
    painter->setPen(opt.palette.color(group, QPalette::Text));
    // Lines outside what is repainted are skipped: a long answer is mostly
    // scrolled away.
    laid->layout->draw(painter, QPointF(textRect.x(), placed.top()), {}, painter->clipBoundingRect());
    painter->restore();
}

int QuickMessageDelegate::takeMeasured()
{
    return std::exchange(m_measured, 0);
}
