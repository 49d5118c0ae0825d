/*
 * Paints an entity row by hand: name, state caption and a button that is drawn by the style rather
 * than being a real widget. buttonRect() fixes the button's place first and paint() gives the text
 * what remains to its left. The margins in paint() and sizeHint() must change together, or text
 * gets cut off.
 */
#include "Tavrel/home/widgets/HomeEntityDelegate.h"

#include "Tavrel/home/HomeEntityListModel.h"
#include "Tavrel/platform/Localization.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionButton>

namespace {

// The floor keeps captions legible: a 10 point base gives 8.5, while 8 would give 6.5 and is
// raised to 7. A font sized in pixels reports -1 points and also ends at 7.
QFont captionFont(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(std::max(7.0, base.pointSizeF() - 1.5));
    return font;
}

QString buttonText()
{
    return L("Ajouter une action") + QStringLiteral(" ▾");
}

} // namespace

HomeEntityDelegate::HomeEntityDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

// The width follows the widget's font and the translated label, so code that tests a click must
// pass the same row rectangle and widget as paint() does.
QRect HomeEntityDelegate::buttonRect(const QRect &rowRect, const QWidget *widget) const
{
    const QFontMetrics metrics(widget ? widget->font() : QApplication::font());
    const int width = metrics.horizontalAdvance(buttonText()) + 24;
    const int height = metrics.height() + 10;
    return QRect(rowRect.right() - width - 4, rowRect.center().y() - height / 2, width, height);
}

void HomeEntityDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    painter->save();
    const QRect button = buttonRect(option.rect, widget);
    // Leaves 12 pixels before the button. With a row from 0 to 399 and a button 120 wide, the
    // button starts at 399 - 120 - 4 = 275 and the text runs from 6 to 263.
    const QRect text = option.rect.adjusted(6, 5, -(option.rect.right() - button.left()) - 12, -5);
    const QFontMetrics nameMetrics(option.font);
    const QFont caption = captionFont(option.font);
    const QFontMetrics captionMetrics(caption);

    painter->setPen(option.palette.color(QPalette::Text));
    painter->setFont(option.font);
    const QString name = index.data(Qt::DisplayRole).toString();
    // Elided to the same width as its rectangle, so a long name ends in "…" instead of running
    // under the button.
    painter->drawText(QRect(text.left(), text.top(), text.width(), nameMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, nameMetrics.elidedText(name, Qt::ElideRight, text.width()));
    painter->setFont(caption);
    painter->setPen(option.palette.color(QPalette::PlaceholderText));
    const QString state = index.data(HomeEntityListModel::stateRole).toString();
    painter->drawText(QRect(text.left(), text.top() + nameMetrics.height() + 4, text.width(), captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, captionMetrics.elidedText(state, Qt::ElideRight, text.width()));

    // The option is filled by hand because no QPushButton exists to initialise it; without the
    // enabled state the style would draw it greyed.
    QStyleOptionButton push;
    push.rect = button;
    push.text = buttonText();
    push.state = QStyle::State_Enabled | QStyle::State_Raised;
    push.palette = option.palette;
    push.fontMetrics = nameMetrics;
    painter->setFont(option.font);
    style->drawControl(QStyle::CE_PushButton, &push, painter, widget);
    // Gives back the pen and font, since the view uses the same painter for the next row.
    painter->restore();
}

QSize HomeEntityDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    const QFontMetrics nameMetrics(option.font);
    const QFontMetrics captionMetrics(captionFont(option.font));
    // Takes the taller of the two text lines with their 4 pixel gap and the button, then adds the
    // 5 pixel margins above and below. Heights of 17 and 14 give max(35, 27) + 10 = 45.
    return QSize(320, std::max(nameMetrics.height() + 4 + captionMetrics.height(), nameMetrics.height() + 10) + 10);
}
