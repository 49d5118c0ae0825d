#include "Tavrel/companion/widgets/CompanionPetView.h"

#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The view as assistive technologies see it: a button that opens the dialogue.
class PetViewAccessible : public QAccessibleWidget {
public:
    explicit PetViewAccessible(CompanionPetView *view) : QAccessibleWidget(view, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return L("Parler au compagnon");
        if (kind == QAccessible::Description || kind == QAccessible::Help)
            return L("Cliquez pour dialoguer ou faites glisser pour déplacer le compagnon.");
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString &action) override
    {
        if (action == pressAction())
            static_cast<CompanionPetView *>(widget())->performPress();
    }
};

QAccessibleInterface *petViewAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("CompanionPetView") && object && object->isWidgetType())
        return new PetViewAccessible(static_cast<CompanionPetView *>(object));
    return nullptr;
}

double screenHeight()
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().height() : 0;
}

} // namespace

CompanionPetView::CompanionPetView(QWidget *parent) : QWidget(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(petViewAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    m_fadeTimer->setInterval(fadeMilliseconds / fadeSteps);
    m_fadeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_fadeTimer, &QTimer::timeout, this, &CompanionPetView::advanceFade);
}

void CompanionPetView::setCompanion(TavrelCompanion *companion)
{
    m_companion = companion;
}

TavrelCompanion *CompanionPetView::companion() const
{
    return m_companion.data();
}

namespace {

bool samePetPicture(const CompanionSpriteAtlas::Frame &a, const CompanionSpriteAtlas::Frame &b)
{
    return a.image.cacheKey() == b.image.cacheKey() && a.normalization == b.normalization;
}

} // namespace

void CompanionPetView::setOwnFadeClock(bool own)
{
    m_ownFadeClock = own;
    if (!own)
        m_fadeTimer->stop();
    else if (fading())
        m_fadeTimer->start();
}

std::optional<int> CompanionPetView::nextFadeStep() const
{
    if (!fading())
        return std::nullopt;
    const int step = int(std::lround(m_fadeProgress * fadeSteps));
    const double due = double(step + 1) * fadeMilliseconds / fadeSteps;
    return std::max(0, int(std::ceil(due - double(fadeElapsed()))));
}

void CompanionPetView::stepFade()
{
    if (fading())
        advanceFade();
}

void CompanionPetView::show(const CompanionSpriteAtlas::Frame &frame, bool blend, int begunMs)
{
    // An interrupted fade leaves a blend on screen that must go at once.
    const bool wasFading = fading();
    const bool same = m_sprite && samePetPicture(*m_sprite, frame);
    const QRect before = changedRect();
    m_fadeTimer->stop();
    // A frame fading into itself would look the same all along.
    if (blend && m_sprite && (wasFading || !same)) {
        m_previous = m_sprite;
        m_sprite = frame;
        m_fadeProgress = 0;
        m_fadeClock.start();
        m_fadeBegunMs = std::max(0, begunMs);
        if (m_ownFadeClock)
            m_fadeTimer->start();
        else
            Q_EMIT fadeStarted();
        // The fade starts from the picture already shown: nothing to draw
        // before its first step.
        if (wasFading)
            present(before);
        return;
    }
    // Showing the frame already shown, without a fade, changes no pixel.
    const bool changes = wasFading || !same;
    m_previous.reset();
    m_fadeProgress = 1;
    m_sprite = frame;
    if (changes)
        present(before | changedRect());
}

void CompanionPetView::advanceFade()
{
    // Whole steps, the last one landing on the new frame: a timer firing a
    // little early or late neither adds a picture nor draws one twice.
    const double elapsed = double(fadeElapsed()) * fadeSteps / fadeMilliseconds;
    const int step = std::clamp(int(std::lround(elapsed)), 1, fadeSteps);
    const qreal progress = qreal(step) / fadeSteps;
    // A frame fading into itself looks the same all along.
    const bool firstStep = m_fadeProgress <= 0;
    const bool changes = progress != m_fadeProgress && m_previous && !samePetPicture(*m_previous, *m_sprite);
    const QRect area = changedRect();
    const quint64 key = changes ? blendKey(step) : 0;
    m_fadeProgress = progress;
    if (step >= fadeSteps) {
        m_fadeTimer->stop();
        m_previous.reset();
    }
    if (changes)
        present(area, key);
    // The new frame starts to show: the pointer and the window's shape follow.
    if (firstStep && m_companion)
        m_companion->updateMousePassthrough();
}

quint64 CompanionPetView::blendKey(int step) const
{
    // A clip's frames come round again and again, and so do the blends
    // between them: each gets a number the desktop may keep its picture by.
    if (!m_previous || !m_sprite)
        return 0;
    const std::tuple<qint64, qint64, int> blend{m_previous->image.cacheKey(), m_sprite->image.cacheKey(), step};
    if (const auto found = m_blendKeys.find(blend); found != m_blendKeys.end())
        return found->second;
    return m_blendKeys.emplace(blend, ++m_lastBlendKey).first->second;
}

void CompanionPetView::present(const QRect &changed, quint64 key)
{
    // In its panel on a desktop that takes the pet's pictures, each one is
    // drawn here and handed over: no repaint of Qt's window and no wait for
    // the server to be done with Qt's shared image before the next blend.
    DesktopPresence *desktop = pictureDesktop();
    const bool direct = desktop != nullptr;
    QRect area = changed & rect();
    if (direct != m_direct) {
        m_direct = direct;
        window()->setUpdatesEnabled(!direct);
        area = rect();
        key = 0;
    }
    if (!direct) {
        if (!area.isEmpty())
            update(area);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    keepCachesFor(size(), ratio);
    const QRect device = QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio)
                             .toAlignedRect()
                             .intersected(QRect(0, 0, qRound(width() * ratio), qRound(height() * ratio)));
    if (device.isEmpty())
        return;
    if (key && desktop->showKnownPicture(window(), key, device.topLeft()))
        return;
    QImage picture(device.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    picture.setDevicePixelRatio(ratio);
    {
        QPainter painter(&picture);
        painter.translate(-QPointF(device.topLeft()) / ratio);
        drawPicture(painter);
    }
    desktop->showPicture(window(), picture, device.topLeft(), key);
}

DesktopPresence *CompanionPetView::pictureDesktop() const
{
    if (!inPanel() || !m_companion || m_companion->petPanel() != window())
        return nullptr;
    DesktopPresence *desktop = m_companion->desktop();
    return desktop && desktop->showsPictures(window()) ? desktop : nullptr;
}

QRect CompanionPetView::drawnRect(const CompanionSpriteAtlas::Frame &frame) const
{
    const QRectF yUp = frame.rect(size());
    return QRectF(yUp.x(), height() - yUp.y() - yUp.height(), yUp.width(), yUp.height())
        .toAlignedRect()
        .adjusted(-1, -1, 1, 1)
        .intersected(rect());
}

QRect CompanionPetView::changedRect() const
{
    QRect changed;
    if (m_sprite)
        changed |= drawnRect(*m_sprite);
    if (m_previous)
        changed |= drawnRect(*m_previous);
    return changed;
}

QRectF CompanionPetView::pictureRect() const
{
    if (!m_sprite)
        return {};
    const QRectF yUp = m_sprite->rect(size());
    return {yUp.x(), height() - yUp.y() - yUp.height(), yUp.width(), yUp.height()};
}

bool CompanionPetView::inPanel() const
{
    return window() != this && window()->windowHandle() != nullptr;
}

qreal CompanionPetView::pictureScale() const
{
    return inPanel() ? window()->devicePixelRatioF() : 2.0;
}

void CompanionPetView::keepCachesFor(QSize size, qreal scale) const
{
    if (size == m_cachedSize && scale == m_cachedScale)
        return;
    m_regions.clear();
    m_pictures.clear();
    m_blendKeys.clear();
    m_cachedSize = size;
    m_cachedScale = scale;
}

const QImage &CompanionPetView::picture(const CompanionSpriteAtlas::Frame &frame) const
{
    const qreal ratio = devicePixelRatioF();
    keepCachesFor(size(), ratio);
    const qint64 key = frame.image.cacheKey();
    if (const auto found = m_pictures.constFind(key); found != m_pictures.constEnd())
        return *found;
    // All the clips' frames (32 resting, 24 moving, 8 expressions; the
    // routine shows 28 of them): a walk after a rest scales none again.
    if (m_pictures.size() >= 64)
        m_pictures.clear();
    const QRectF yUp = frame.rect(size());
    const QSize pixels(std::max(1, qRound(yUp.width() * ratio)), std::max(1, qRound(yUp.height() * ratio)));
    QImage scaled = frame.image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                        .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    return *m_pictures.insert(key, scaled);
}

void CompanionPetView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawPicture(painter);
}

void CompanionPetView::drawPicture(QPainter &painter) const
{
    if (!m_sprite)
        return;
    const qreal ratio = devicePixelRatioF();
    // Copied at whole device pixels: the cross-fade repaints several times a
    // frame, and a plain copy is the cheapest.
    const auto draw = [&](const CompanionSpriteAtlas::Frame &frame, qreal opacity) {
        const QRectF yUp = frame.rect(size());
        const QPointF at(qRound(yUp.x() * ratio) / ratio, qRound((height() - yUp.y() - yUp.height()) * ratio) / ratio);
        painter.setOpacity(opacity);
        painter.drawImage(at, picture(frame));
    };
    const qreal progress = m_previous ? m_fadeProgress : 1.0;
    if (m_previous)
        draw(*m_previous, 1.0 - progress);
    draw(*m_sprite, progress);
}

void CompanionPetView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The picture follows the new bounds at once, without a fade.
    if (m_sprite)
        show(*m_sprite, false);
    if (m_direct)
        present(rect());
}

void CompanionPetView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Off screen no step is drawn: a fade under way ends on its new frame.
    if (fading() && m_sprite)
        show(*m_sprite, false);
}

bool CompanionPetView::containsLocal(QPointF widgetPoint) const
{
    if (!m_sprite)
        return false;
    return m_sprite->contains(QPointF(widgetPoint.x(), height() - widgetPoint.y()), size());
}

bool CompanionPetView::containsOpaque(QPointF point) const
{
    if (!inPanel() || !m_sprite)
        return false;
    const QPointF origin = panelOrigin();
    return m_sprite->contains(QPointF(point.x() - origin.x(), point.y() - origin.y()), size());
}

QRegion CompanionPetView::opaqueRegion() const
{
    if (!m_sprite)
        return {};
    // Until a fade draws its first step the previous picture is what shows:
    // the window's shape changes with that step, so the exposure the change
    // causes arrives while the step is being drawn, not on its own.
    const CompanionSpriteAtlas::Frame &shown = m_previous && m_fadeProgress <= 0 ? *m_previous : *m_sprite;
    keepCachesFor(size(), devicePixelRatioF());
    const qint64 key = shown.image.cacheKey();
    if (const auto found = m_regions.constFind(key); found != m_regions.constEnd())
        return *found;
    if (m_regions.size() >= 64)
        m_regions.clear();
    const QRectF yUp = shown.rect(size());
    const QRectF target(yUp.x(), height() - yUp.y() - yUp.height(), yUp.width(), yUp.height());
    const double sx = target.width() / shown.width, sy = target.height() / shown.height;
    // One rectangle per run of opaque pixels in a row.
    QRegion region;
    for (int row = 0; row < shown.height; ++row) {
        const uchar *line = shown.image.constScanLine(row);
        int column = 0;
        while (column < shown.width) {
            while (column < shown.width && line[column * 4 + 3] <= 32)
                ++column;
            const int first = column;
            while (column < shown.width && line[column * 4 + 3] > 32)
                ++column;
            if (column > first)
                region +=
                    QRectF(target.x() + first * sx, target.y() + row * sy, (column - first) * sx, sy).toAlignedRect();
        }
    }
    return *m_regions.insert(key, region);
}

void CompanionPetView::performPress()
{
    if (m_companion)
        m_companion->openDialogue();
}

double CompanionPetView::primaryHeight() const
{
    // The controller's screens when it has them, so both agree on the space.
    return m_companion ? m_companion->desktopHeight() : screenHeight();
}

QPointF CompanionPetView::screenPoint(QPointF globalPosition) const
{
    return CompanionGeometry::toDesktop(globalPosition, primaryHeight());
}

QPointF CompanionPetView::panelOrigin() const
{
    if (window() == this)
        return {};
    // The controller's answer: mid-walk it knows the window is ahead of Qt.
    if (m_companion && m_companion->petPanel() == window())
        return m_companion->panelFrame().topLeft();
    return CompanionGeometry::fromDesktop(QRectF(window()->geometry()), primaryHeight()).topLeft();
}

void CompanionPetView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_start = screenPoint(event->globalPosition());
    m_origin = panelOrigin();
    m_pressed = true;
    m_dragging = false;
}

void CompanionPetView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed)
        return;
    const QPointF point = screenPoint(event->globalPosition());
    if (!m_dragging && CompanionGeometry::isDrag(m_start, point)) {
        m_dragging = true;
        if (m_companion)
            m_companion->beginDrag();
    }
    if (m_dragging && m_companion)
        m_companion->drag(QPointF(m_origin.x() + point.x() - m_start.x(), m_origin.y() + point.y() - m_start.y()));
}

void CompanionPetView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    const bool wasDragging = m_dragging;
    m_dragging = false;
    if (!m_companion)
        return;
    if (wasDragging)
        m_companion->endDrag();
    else
        m_companion->openDialogue();
}

void CompanionPetView::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_companion)
        return;
    // Popped up, not run here: an entry may close the pet's own panel.
    QMenu *menu = m_companion->makeMenu();
    if (!menu)
        return;
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(event->globalPos());
}
