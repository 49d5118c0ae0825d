#include "Tavrel/shell/widgets/TavrelStyle.h"

#include <QPainter>
#include <QStyleOption>

namespace {

// Gap between a label and its menu arrow, and the arrow's width.
constexpr int arrowGap = 4;
constexpr int arrowWidth = 8;

QColor mixed(const QColor &a, const QColor &b, double share)
{
    return QColor::fromRgbF(float(a.redF() * share + b.redF() * (1 - share)),
                            float(a.greenF() * share + b.greenF() * (1 - share)),
                            float(a.blueF() * share + b.blueF() * (1 - share)));
}

} // namespace

TavrelStyle::TavrelStyle(QStyle *base) : QProxyStyle(base) {}

bool TavrelStyle::isFusion() const
{
    return baseStyle() && baseStyle()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

bool TavrelStyle::menuArrowAfterLabel(const QStyleOption *option) const
{
    const auto *button = qstyleoption_cast<const QStyleOptionToolButton *>(option);
    // A split button has its own arrow part; an icon alone has no label to
    // overlap.
    return button && (button->features & QStyleOptionToolButton::HasMenu) &&
           !(button->features & QStyleOptionToolButton::MenuButtonPopup) &&
           button->toolButtonStyle != Qt::ToolButtonIconOnly && !button->text.isEmpty();
}

QSize TavrelStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contents,
                                    const QWidget *widget) const
{
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    if (type == CT_ToolButton && menuArrowAfterLabel(option))
        size.rwidth() += arrowGap + arrowWidth;
    return size;
}

QRect TavrelStyle::menuArrowRect(const QStyleOptionToolButton &option) const
{
    if (!menuArrowAfterLabel(&option))
        return {};
    const int margin = 4;
    const QRect rect(option.rect.right() - margin - arrowWidth + 1, option.rect.top(), arrowWidth,
                     option.rect.height());
    return visualRect(option.direction, option.rect,
                      QRect(rect.x(), rect.center().y() - arrowWidth / 2 + 1, arrowWidth, arrowWidth));
}

void TavrelStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                     const QWidget *widget) const
{
    if (control != CC_ToolButton || !menuArrowAfterLabel(option)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const auto *button = qstyleoption_cast<const QStyleOptionToolButton *>(option);
    // The panel and the label as for a button without a menu, the label
    // kept clear of the arrow's column; then the arrow, centred on the
    // label's line.
    QStyleOptionToolButton plain = *button;
    plain.features &= ~QStyleOptionToolButton::HasMenu;
    plain.text.clear();
    plain.icon = QIcon();
    QProxyStyle::drawComplexControl(control, &plain, painter, widget);

    QStyleOptionToolButton label = *button;
    label.features &= ~QStyleOptionToolButton::HasMenu;
    const int frame = pixelMetric(PM_DefaultFrameWidth, option, widget);
    QRect area = subControlRect(control, button, SC_ToolButton, widget).adjusted(frame, frame, -frame, -frame);
    area.setRight(area.right() - arrowGap - arrowWidth);
    label.rect = visualRect(button->direction, button->rect, area);
    drawControl(CE_ToolButtonLabel, &label, painter, widget);

    QStyleOptionToolButton arrow = *button;
    arrow.rect = menuArrowRect(*button);
    drawPrimitive(PE_IndicatorArrowDown, &arrow, painter, widget);
}

QColor TavrelStyle::checkOutline(const QPalette &palette)
{
    return mixed(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.45);
}

void TavrelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                const QWidget *widget) const
{
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element != PE_IndicatorCheckBox || !isFusion())
        return;
    // Focus keeps Fusion's highlighted outline.
    if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange))
        return;
    QColor outline = checkOutline(option->palette);
    if (!(option->state & State_Enabled))
        outline.setAlphaF(0.5f);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(outline, 1));
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
}
