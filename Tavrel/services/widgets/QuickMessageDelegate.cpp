#include "Tavrel/services/widgets/QuickMessageDelegate.h"

#include <QAbstractItemModel>

#include <algorithm>
#include <utility>

namespace {

// The list measures at its width with and without its scroll bar (and at
// none), and while the panel settles: the widths asked for last are kept.
constexpr size_t keptWidths = 8;

} // namespace

QuickMessageDelegate::QuickMessageDelegate(QAbstractItemModel *model, QObject *parent) : QStyledItemDelegate(parent)
{
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top, const QModelIndex &bottom) { forget(top.row(), bottom.row()); });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        for (auto &[width, sizes] : m_sizes) {
            if (first <= int(sizes.size()))
                sizes.insert(sizes.begin() + first, size_t(last - first + 1), QSize());
        }
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &, int first, int last) {
        for (auto &[width, sizes] : m_sizes) {
            if (first < int(sizes.size()))
                sizes.erase(sizes.begin() + first, sizes.begin() + std::min<int>(last + 1, int(sizes.size())));
        }
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { m_sizes.clear(); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { m_sizes.clear(); });
}

void QuickMessageDelegate::forget(int first, int last)
{
    for (auto &[width, sizes] : m_sizes) {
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
    const QSize measured = QStyledItemDelegate::sizeHint(option, index);
    ++m_measured;
    if (row >= 0) {
        if (row >= int(sizes.size()))
            sizes.resize(size_t(row) + 1);
        sizes[size_t(row)] = measured;
    }
    return measured;
}

int QuickMessageDelegate::takeMeasured()
{
    return std::exchange(m_measured, 0);
}
