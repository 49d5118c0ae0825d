/*
 * Keeps the control sizes of a window in step with the touch choice and the attached input
 * devices. A layout object sits under the window's root and publishes its result there as a
 * dynamic property, which the style wrapper, the row height and the target size read by climbing
 * the parent chain. On a change the property is written first, the controls below the root are
 * then told to measure again, and enabledChanged reaches the followers last.
 */
#include "Tavrel/services/widgets/TavrelTouchLayout.h"

#include "Tavrel/services/TavrelTouchChoice.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QInputDevice>
#include <QProxyStyle>
#include <QScreen>

#include <algorithm>

namespace {

const char *const touchProperty = "tavrelTouch";

// The flag is a dynamic property of the window's root: its own list is
// read, not every class property of every widget up to it (a list's rows
// ask, each time they are measured).
bool holdsTouchFlag(const QWidget *widget)
{
    return widget->dynamicPropertyNames().contains(touchProperty);
}

// The application style with taller controls in the windows whose touch
// layout is on.
class TouchStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    // The flag is looked up at each measurement, so one application style serves large and compact
    // windows side by side. With no widget the lookup answers false and the base size stands.
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contents,
                           const QWidget *widget) const override
    {
        QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
        switch (type) {
        case CT_PushButton:
        case CT_ToolButton:
        case CT_ComboBox:
        case CT_LineEdit:
        case CT_SpinBox:
        case CT_CheckBox:
        case CT_RadioButton:
            // The larger height wins: a 30 px button grows to 36, while a 40 px one stays at 40.
            // The width is left alone.
            if (TavrelTouchLayout::touch(widget))
                size.setHeight(std::max(size.height(), TavrelTouchLayout::largeControl));
            break;
        default:
            break;
        }
        return size;
    }
};

// Does the work of tavrelFollowTouch(). It is a child of the followed widget, so it and its
// connection go when the widget is deleted.
class TouchFollower : public QObject {
public:
    TouchFollower(QWidget *widget, std::function<void(bool)> apply)
        : QObject(widget), m_widget(widget), m_apply(std::move(apply))
    {
        widget->installEventFilter(this);
        attach();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // ParentChange reaches only the widget that was itself moved. Show repeats the lookup for
        // a widget whose ancestor was put into a window later.
        if (watched == m_widget && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
            attach();
        return false;
    }

private:
    void attach()
    {
        TavrelTouchLayout *layout = TavrelTouchLayout::of(m_widget);
        // The old window's signal is cut before the new one is connected, so a moved widget
        // follows one window at a time. Without a layout, the flag counts as off.
        if (layout != m_layout) {
            QObject::disconnect(m_connection);
            m_layout = layout;
            if (layout)
                m_connection = connect(layout, &TavrelTouchLayout::enabledChanged, this, [this](bool on) { run(on); });
        }
        run(layout && layout->enabled());
    }
    void run(bool on)
    {
        // Repeated lookups mostly find the same flag; apply runs only when it differs from the
        // last one given.
        if (m_last == int(on))
            return;
        m_last = int(on);
        m_apply(on);
    }

    QWidget *m_widget;
    std::function<void(bool)> m_apply;
    QPointer<TavrelTouchLayout> m_layout;
    QMetaObject::Connection m_connection;
    // Neither 0 nor 1, so the first run() always calls apply.
    int m_last = -1;
};

} // namespace

TavrelTouchLayout::TavrelTouchLayout(QWidget *root) : QObject(root), m_root(root)
{
    setObjectName(QStringLiteral("TavrelTouchLayout"));
    m_capable = touchCapable();
    connect(&TavrelTouchChoice::shared(), &TavrelTouchChoice::changed, this, &TavrelTouchLayout::recompute);
    auto *application = qGuiApp;
    // The loop below connects only the screens present now; a later one has to be connected as it
    // arrives.
    connect(application, &QGuiApplication::screenAdded, this, [this](QScreen *screen) {
        connect(screen, &QScreen::geometryChanged, this, &TavrelTouchLayout::screensChanged);
        screensChanged();
    });
    connect(application, &QGuiApplication::screenRemoved, this, &TavrelTouchLayout::screensChanged);
    for (QScreen *screen : QGuiApplication::screens())
        connect(screen, &QScreen::geometryChanged, this, &TavrelTouchLayout::screensChanged);
    m_enabled = TavrelTouchChoice::enabled(TavrelTouchChoice::shared().preference(), m_capable);
    // A stored false still creates the property, so the root of a compact window is found by the
    // climb as well.
    root->setProperty(touchProperty, m_enabled);
}

void TavrelTouchLayout::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // The guard above keeps a second call from registering this decorator again, which would give
    // a root two layouts.
    TavrelSurface::addRootDecorator([](TavrelSurface &surface) { new TavrelTouchLayout(&surface); });
    TavrelApplicationStyle::setStyleWrapper([](QStyle *base) -> QStyle * { return new TouchStyle(base); });
}

bool TavrelTouchLayout::touchCapable()
{
    const QList<const QInputDevice *> devices = QInputDevice::devices();
    return std::any_of(devices.begin(), devices.end(), [](const QInputDevice *device) {
        return device->type() == QInputDevice::DeviceType::TouchScreen;
    });
}

TavrelTouchLayout *TavrelTouchLayout::of(const QWidget *widget)
{
    for (const QWidget *each = widget; each; each = each->parentWidget()) {
        if (!holdsTouchFlag(each))
            continue;
        if (auto *layout = each->findChild<TavrelTouchLayout *>(QString(), Qt::FindDirectChildrenOnly))
            return layout;
    }
    return nullptr;
}

// The nearest flagged ancestor decides. parentWidget() also crosses window borders, so a dialog
// without a flag of its own takes that of its parent's window.
bool TavrelTouchLayout::touch(const QWidget *widget)
{
    for (const QWidget *each = widget; each; each = each->parentWidget()) {
        if (holdsTouchFlag(each))
            return each->property(touchProperty).toBool();
    }
    return false;
}

void TavrelTouchLayout::screensChanged()
{
    m_capable = touchCapable();
    recompute();
}

void TavrelTouchLayout::recompute()
{
    const bool enabled = TavrelTouchChoice::enabled(TavrelTouchChoice::shared().preference(), m_capable);
    if (enabled == m_enabled)
        return;
    // The property must be current before restyle(), because the style reads it while the controls
    // are measured again.
    m_enabled = enabled;
    if (m_root)
        m_root->setProperty(touchProperty, enabled);
    restyle();
    Q_EMIT enabledChanged(enabled);
}

void TavrelTouchLayout::restyle()
{
    if (!m_root)
        return;
    // Controls keep their size hints until their style changes.
    const QList<QWidget *> widgets = m_root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        QEvent change(QEvent::StyleChange);
        QCoreApplication::sendEvent(widget, &change);
        // Tells the enclosing layout to ask for the new size hint.
        widget->updateGeometry();
    }
}

int tavrelTouchRow(const QWidget *widget)
{
    return TavrelTouchLayout::touch(widget) ? TavrelTouchLayout::touchRow : TavrelTouchLayout::compactRow;
}

QSize tavrelTouchTarget(const QWidget *widget)
{
    const int side =
        TavrelTouchLayout::touch(widget) ? TavrelTouchLayout::touchTarget : TavrelTouchLayout::compactTarget;
    return {side, side};
}

void tavrelFollowTouch(QWidget *widget, std::function<void(bool touch)> apply)
{
    new TouchFollower(widget, std::move(apply));
}
