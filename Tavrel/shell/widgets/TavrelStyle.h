#pragma once

#include <QProxyStyle>

class QStyleOptionToolButton;

// The application's touches on whichever style the desktop or the appearance
// chose:
// - a tool button that opens its menu on a click keeps room for the menu's
//   arrow after its label, where the styles draw it over the label's end;
// - Fusion's check box outline is the window colour darkened, which vanishes
//   on dark cards: it is drawn in a colour between the text and the window;
// - the overflow buttons' icons (made with every menu bar, shown only when
//   its menus do not fit) are read from their files when first drawn, not
//   when the button is made: the first read of an image file looks through
//   the image plug-ins, which the start-up would otherwise pay for;
// - a group box brings the card rules to a surface that waits for one.
class TavrelStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Takes ownership of `base`.
    explicit TavrelStyle(QStyle *base);

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contents,
                           const QWidget *widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override;
    QIcon standardIcon(StandardPixmap which, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;

    // The check box outline for a palette: visible on the window and on the
    // cards laid on it.
    static QColor checkOutline(const QPalette &palette);
    // Where the arrow of a tool button's menu goes; empty for buttons that
    // draw no such arrow.
    QRect menuArrowRect(const QStyleOptionToolButton &option) const;

private:
    bool menuArrowAfterLabel(const QStyleOption *option) const;
    bool isFusion() const;
};
