/*
 * Lays out the welcome screen and animates its halo and logo from one shared value, m_breath.
 * followMotion() decides from the current state whether the breathing runs, and is asked again
 * after shows, window changes and appearance changes. While it runs, a single-shot timer calls
 * advanceBreath(), which sets m_breath, asks for a repaint of breathRect() and arms the timer for
 * the next step. The view paints the halo and the logo paints itself above it, both from images
 * kept between breaths.
 */
#include "Tavrel/pane/widgets/WelcomeView.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/pane/widgets/WelcomeBreath.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/TavrelMark.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QHideEvent>
#include <QPainter>
#include <QtMath>
#include <QRadialGradient>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// The logo over its halo, both following the breathing.
class WelcomeLogo : public QWidget {
public:
    // Keeps a reference to the view's breath, not a copy, so each paint reads the current value.
    // That value must stay in place for as long as the logo can be painted.
    explicit WelcomeLogo(const qreal &breath, QWidget *parent) : QWidget(parent), m_breath(breath)
    {
        setFixedHeight(120);
        setMinimumWidth(200);
        setAccessibleName(QStringLiteral("Tavrel"));
        followScheme();
    }

    // The drawing is read once per colour scheme, not at every breath.
    void followScheme()
    {
        m_renderer.load(TavrelMark::resourceFor(TavrelAppearance::shared().scheme()));
        m_reduceMotion = TavrelAppearance::shared().reduceMotion();
        m_pictures.clear();
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_renderer.isValid())
            return;
        // Each step of the breath is drawn once and then copied: drawing the
        // vector logo at every step costs far more than the copy.
        const qreal ratio = devicePixelRatioF();
        // The centre in device pixels is split into a whole pixel, where the image is copied, and
        // a fraction, drawn into the image itself. With a ratio of 1.5 and a width of 201 the
        // centre is at 150.75: whole 150, fraction 0.75. The pictures are keyed by step alone, so
        // a new ratio or fraction makes them all stale.
        const QPointF centre = QRectF(rect()).center() * ratio;
        const QPoint whole(qFloor(centre.x()), qFloor(centre.y()));
        const QPointF within = centre - whole;
        if (ratio != m_picturesRatio || within != m_picturesWithin) {
            m_pictures.clear();
            m_picturesRatio = ratio;
            m_picturesWithin = within;
        }
        // The breath is a step divided by `steps`, so this gives the step back: 7/24 becomes 7.
        // Reduced motion holds the logo at its resting size.
        const int step = m_reduceMotion ? 0 : qRound(m_breath * WelcomeBreath::steps);
        auto found = m_pictures.constFind(step);
        // The scale goes from 1 at step 0 to 1.025 at step 24, so at most 25 pictures are kept.
        if (found == m_pictures.constEnd())
            found = m_pictures.insert(step, picture(1.0 + 0.025 * step / WelcomeBreath::steps, ratio, within));
        const QImage &image = *found;
        QPainter painter(this);
        // The halves are whole-number divisions, as in picture(), so the image's middle pixel
        // lands exactly on `whole`. The painter counts in logical units, hence the division by the
        // ratio.
        painter.drawImage(QPointF(whole.x() - image.width() / 2, whole.y() - image.height() / 2) / ratio, image);
    }

private:
    // The logo scaled by `scale`, in device pixels, its centre at `within`
    // past the middle pixel.
    QImage picture(qreal scale, qreal ratio, QPointF within)
    {
        const qreal edge = 92 * scale * ratio;
        const QSizeF drawn = QSizeF(m_renderer.defaultSize()).scaled(QSizeF(edge, edge), Qt::KeepAspectRatio);
        // The four spare pixels leave room for the fraction and the antialiased edge. A drawing
        // 94.3 wide gets an image of 99; with a fraction of 0.5 it spans 2.35 to 96.65.
        QImage image(qCeil(drawn.width()) + 4, qCeil(drawn.height()) + 4, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF middle(image.width() / 2 + within.x(), image.height() / 2 + within.y());
        m_renderer.render(&painter, QRectF(middle.x() - drawn.width() / 2, middle.y() - drawn.height() / 2,
                                           drawn.width(), drawn.height()));
        painter.end();
        // Set after drawing: set before, it would make the painter scale coordinates that are
        // already in device pixels.
        image.setDevicePixelRatio(ratio);
        return image;
    }

    const qreal &m_breath;
    QSvgRenderer m_renderer;
    bool m_reduceMotion = false;
    QHash<int, QImage> m_pictures;
    qreal m_picturesRatio = 0;
    QPointF m_picturesWithin;
};

} // namespace

WelcomeView::WelcomeView(MainWindowHost &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("welcome"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 75, 0, 70);
    layout->setSpacing(30);
    // One share of the spare height goes above the content and two below, so 90 spare pixels split
    // into 30 and 60.
    layout->addStretch(1);

    m_logo = new WelcomeLogo(m_breath, this);
    layout->addWidget(m_logo);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto *greeting = new WelcomeGreeting(L("Je vous écoute."), this);
    greeting->setObjectName(QStringLiteral("greeting"));
    greeting->setTextFormat(Qt::PlainText);
    greeting->setAlignment(Qt::AlignCenter);
    QFont large = greeting->font();
    large.setPixelSize(35);
    large.setWeight(QFont::Medium);
    large.setLetterSpacing(QFont::AbsoluteSpacing, -0.8);
    greeting->setFont(large);
    texts->addWidget(greeting);
    auto *subtitle = new QLabel(L("Votre hub IA"), this);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    QFont subheadline = subtitle->font();
    subheadline.setPixelSize(14);
    subtitle->setFont(subheadline);
    texts->addWidget(subtitle);
    layout->addLayout(texts);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(12);
    chips->addStretch(1);
    for (const auto &[title, symbol] :
         {std::pair{L("Une question"), QStringLiteral("lightbulb")},
          std::pair{L("Une idée"), QStringLiteral("sparkles")}, std::pair{L("Un projet"), QStringLiteral("folder")}}) {
        QToolButton *button = chip(title, symbol);
        chips->addWidget(button);
        m_chips.append(button);
    }
    chips->addStretch(1);
    layout->addLayout(chips);
    layout->addStretch(2);

    m_breathTimer.setSingleShot(true);
    connect(&m_breathTimer, &QTimer::timeout, this, &WelcomeView::advanceBreath);
    // The logo is the connection's context, so the connection ends with it. The cast holds because
    // m_logo is only ever given a WelcomeLogo.
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, m_logo,
            [logo = static_cast<WelcomeLogo *>(m_logo)] { logo->followScheme(); });
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &WelcomeView::followMotion);
}

QToolButton *WelcomeView::chip(const QString &title, const QString &symbol)
{
    auto *button = new QToolButton(this);
    button->setText(title);
    button->setIcon(PaneSymbols::icon(symbol));
    PaneSymbols::mark(button, symbol);
    button->setIconSize(QSize(14, 14));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCursor(Qt::PointingHandCursor);
    QFont label = button->font();
    label.setPixelSize(12);
    label.setWeight(QFont::Medium);
    button->setFont(label);
    const bool dark = TavrelAppearance::shared().dark();
    button->setStyleSheet(
        dark ? QStringLiteral("QToolButton { padding: 10px 16px; border-radius: 19px;"
                              " background: rgba(255,255,255,0.07); border: 1px solid rgba(255,255,255,0.10); }"
                              "QToolButton:hover { background: rgba(255,255,255,0.12); }")
             : QStringLiteral("QToolButton { padding: 10px 16px; border-radius: 19px;"
                              " background: rgba(255,255,255,0.62); border: 1px solid rgba(0,0,0,0.07); }"
                              "QToolButton:hover { background: rgba(255,255,255,0.9); }"));
    connect(button, &QToolButton::clicked, this, [this, title] { choose(m_view, title); });
    return button;
}

void WelcomeView::choose(MainWindowHost &view, const QString &title)
{
    // Compared in the interface language on both sides, so every language
    // behaves alike.
    if (title == L("Un projet")) {
        view.present(MainWindowHost::Sheet::projectSheet);
        return;
    }
    // Any title but the two compared here, the question's included, empties the draft.
    view.store().setDraft(title == L("Une idée") ? L("J’ai une idée : ") : QString());
    view.focusComposer();
}

void WelcomeView::paintEvent(QPaintEvent *)
{
    // The halo: a 170-point circle blurred by 30, wider than the logo's row,
    // so it is drawn here behind it. Its colour is proportional to its
    // opacity, so one drawing at full strength serves every breath.
    const qreal ratio = devicePixelRatioF();
    // Split as for the logo, but the origin is the image's corner. At a ratio of 1, a centre at
    // 300.5 gives the origin 184 and `within` 116.5. Moving the logo by whole device pixels
    // therefore reuses the halo.
    const QPointF centre = QRectF(m_logo->geometry()).center() * ratio;
    const QPoint origin(qFloor(centre.x() - 116 * ratio), qFloor(centre.y() - 116 * ratio));
    const QPointF within = centre - origin;
    if (m_halo.isNull() || m_halo.devicePixelRatio() != ratio || m_haloCentre != within) {
        const int edge = qCeil(232 * ratio) + 1;
        m_halo = QImage(edge, edge, QImage::Format_ARGB32_Premultiplied);
        m_halo.fill(Qt::transparent);
        QPainter halo(&m_halo);
        halo.setRenderHint(QPainter::Antialiasing);
        QRadialGradient glow(within, (85 + 30) * ratio);
        const QColor indigo(0x58, 0x56, 0xd6);
        // The same indigo at zero alpha, so that the hue holds through the fade.
        QColor none = indigo;
        none.setAlphaF(0);
        glow.setColorAt(0, indigo);
        // Full colour reaches out to 55 points (85 less the blur of 30), then fades to nothing at
        // 115.
        glow.setColorAt((85.0 - 30.0) / 115.0, indigo);
        glow.setColorAt(1, none);
        halo.setPen(Qt::NoPen);
        halo.setBrush(glow);
        halo.drawEllipse(within, 115 * ratio, 115 * ratio);
        halo.end();
        m_halo.setDevicePixelRatio(ratio);
        m_haloCentre = within;
    }
    QPainter painter(this);
    painter.setOpacity(0.07 + 0.06 * m_breath);
    painter.drawImage(QPointF(origin) / ratio, m_halo);
}

void WelcomeView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Cleared before followMotion(), because onScreen() refuses while it is set.
    m_hiddenBySystem = false;
    watchWindow();
    followMotion();
    // The window turns the breathing on once its content is on screen.
    QTimer::singleShot(0, this, &WelcomeView::followMotion);
}

void WelcomeView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hide sent by the window system (the window minimised or unmapped)
    // leaves the widget "visible"; only the next show ends it.
    m_hiddenBySystem = event->spontaneous();
    // Put back to rest without asking for a repaint, as the view is no longer shown. With the
    // timer stopped, followMotion() can start afresh on the next show.
    m_breathTimer.stop();
    m_breathStep = 0;
    m_breath = 0;
}

// A filter sees an event before the window does, so the decision waits for the event loop, when
// the window has handled it. The event is passed on, never consumed.
bool WelcomeView::eventFilter(QObject *watched, QEvent *event)
{
    // Minimised or restored, exposed or not (where the platform tells):
    // nobody sees a breath drawn while the window is not on screen.
    if ((watched == m_watchedHandle && event->type() == QEvent::Expose) ||
        (watched == m_watchedWindow && event->type() == QEvent::WindowStateChange))
        QTimer::singleShot(0, this, &WelcomeView::followMotion);
    return QWidget::eventFilter(watched, event);
}

// Run at each show, since the view may have moved to another window or the window may have a new
// native handle, or none yet. The old filters are removed so that a former window no longer wakes
// the view. The QPointers turn null if a watched object is deleted, which the checks rely on.
void WelcomeView::watchWindow()
{
    QWidget *top = window();
    if (top != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        top->installEventFilter(this);
    }
    QWindow *handle = top->windowHandle();
    if (handle != m_watchedHandle) {
        if (m_watchedHandle)
            m_watchedHandle->removeEventFilter(this);
        m_watchedHandle = handle;
        if (handle)
            handle->installEventFilter(this);
    }
}

bool WelcomeView::onScreen() const
{
    if (!isVisible() || m_hiddenBySystem)
        return false;
    const QWidget *top = window();
    const QWindow *handle = top->windowHandle();
    return handle && handle->isExposed() && !top->isMinimized();
}

// In logical coordinates, rounded outwards so that a fractional centre cuts off no edge: a centre
// at 300.5 gives columns 184 to 416, a width of 233.
QRect WelcomeView::breathRect() const
{
    const QPointF centre = QRectF(m_logo->geometry()).center();
    // The halo's circle (radius 115) holds the logo; a pixel more for
    // antialiasing.
    return QRectF(centre.x() - 116, centre.y() - 116, 232, 232).toAlignedRect();
}

// May be called at any time: a running breath is not restarted, and one already at rest is not
// repainted.
void WelcomeView::followMotion()
{
    const bool breathe = onScreen() && m_view.breathe() && !TavrelAppearance::shared().reduceMotion();
    if (breathe && !m_breathTimer.isActive()) {
        // Each time it comes back on screen the breathing starts again from rest.
        m_breathClock.start();
        m_breathStep = 0;
        m_breath = 0;
        update(breathRect());
        // From rest the first step comes after 370 ms, as the eased curve starts slowly; near the
        // middle steps follow about every 106 ms.
        m_breathTimer.start(int(WelcomeBreath::untilNextStep(0)));
    } else if (!breathe && (m_breathTimer.isActive() || m_breath != 0)) {
        m_breathTimer.stop();
        m_breathStep = 0;
        m_breath = 0;
        update(breathRect());
    }
}

// The step comes from the clock, not from a count of wake-ups, so a late timer skips steps instead
// of slowing the breath.
void WelcomeView::advanceBreath()
{
    const qint64 elapsed = m_breathClock.elapsed();
    const int step = WelcomeBreath::step(elapsed);
    if (step != m_breathStep) {
        m_breathStep = step;
        m_breath = qreal(step) / WelcomeBreath::steps;
        // Updating the view is enough for the logo too: Qt repaints the children that lie over the
        // area.
        update(breathRect());
    }
    // Armed even when the step has not changed; otherwise the breathing would end here.
    m_breathTimer.start(int(WelcomeBreath::untilNextStep(elapsed)));
}

WelcomeGreeting::WelcomeGreeting(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    // Left to itself, QStaticText guesses whether its text is rich text.
    m_text.setTextFormat(Qt::PlainText);
}

void WelcomeGreeting::paintEvent(QPaintEvent *event)
{
    const QString shown = text();
    // The drawing below handles only one centred line of plain text without margins or frame;
    // anything else goes to QLabel. A negative indent, the label's default, passes because it adds
    // nothing when there is no frame.
    if (alignment() != Qt::AlignCenter || textFormat() != Qt::PlainText || wordWrap() || margin() || indent() > 0 ||
        frameWidth() || shown.contains(QLatin1Char('\n'))) {
        QLabel::paintEvent(event);
        return;
    }
    if (m_text.text() != shown || m_font != font()) {
        m_font = font();
        m_text.setText(shown);
        // Laid out with this font now, so that size() below measures the text as it will be drawn.
        m_text.prepare(QTransform(), m_font);
        m_lineHeight = QFontMetricsF(m_font).height();
        ++m_layouts;
    }
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    painter.setFont(m_font);
    painter.setPen(QPen(option.palette.brush(foregroundRole()), painter.pen().widthF()));
    // As the label centres its line: on the font's height, not the line's
    // rounded one.
    const QRectF area = contentsRect();
    painter.drawStaticText(QPointF(area.x() + (area.width() - m_text.size().width()) / 2,
                                   area.y() + (area.height() - m_lineHeight) / 2),
                           m_text);
}
