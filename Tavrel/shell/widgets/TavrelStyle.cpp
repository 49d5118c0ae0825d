#include "Tavrel/shell/widgets/TavrelStyle.h"

#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QApplication>
#include <QGroupBox>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QStyleOption>

#include <optional>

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

// A style's icon, asked of the style when it is first drawn or measured.
class StyleIconWhenUsed final : public QIconEngine {
public:
    StyleIconWhenUsed(const QStyle *style, QStyle::StandardPixmap which, Qt::LayoutDirection direction)
        : m_style(style), m_which(which), m_direction(direction)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    // The size is in device pixels already, as the icon engine of a file
    // takes it.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal) override
    {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    QString iconName() override { return icon().name(); }
    // Answered without reading the file (a button asks before it is drawn):
    // the styles have a picture for every overflow button.
    bool isNull() override { return m_icon && m_icon->isNull(); }
    QString key() const override { return QStringLiteral("TavrelStyleIconWhenUsed"); }
    QIconEngine *clone() const override { return new StyleIconWhenUsed(*this); }

private:
    const QIcon &icon()
    {
        if (!m_icon) {
            // As the style would have made it then, for the direction of
            // then; a style replaced meanwhile leaves the application's.
            QStyleOption option;
            option.direction = m_direction;
            const QStyle *style = m_style ? m_style.data() : QApplication::style();
            m_icon = style->standardIcon(m_which, &option);
        }
        return *m_icon;
    }

    QPointer<const QStyle> m_style;
    QStyle::StandardPixmap m_which;
    Qt::LayoutDirection m_direction;
    std::optional<QIcon> m_icon;
};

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

QIcon TavrelStyle::standardIcon(StandardPixmap which, const QStyleOption *option, const QWidget *widget) const
{
    if ((which != SP_ToolBarHorizontalExtensionButton && which != SP_ToolBarVerticalExtensionButton) || !baseStyle())
        return QProxyStyle::standardIcon(which, option, widget);
    const Qt::LayoutDirection direction =
        option ? option->direction : (QApplication::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    return QIcon(new StyleIconWhenUsed(baseStyle(), which, direction));
}

void TavrelStyle::polish(QWidget *widget)
{
    // Polished again under the surface's rules, which call back here.
    if (qobject_cast<QGroupBox *>(widget) && TavrelSurface::bringCardRules(widget))
        return;
    QProxyStyle::polish(widget);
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
