#include "Tavrel/pane/widgets/MessageColumnView.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/MessageCaption.h"
#include "Tavrel/pane/widgets/MessageListModel.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "Tavrel/routing/widgets/AutomaticRouteDetail.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextBoundaryFinder>
#include <QToolTip>

#include <algorithm>
#include <optional>

namespace {

constexpr int sidePadding = 36;
constexpr int topPadding = 28;
constexpr int rowSpacing = 30;
constexpr int anchorHeight = 12;
constexpr int widestColumn = 800;
// What a row draws beyond the column's edges (a highlight's edge, the
// margin of a repainted row) stays within this.
constexpr int bandMargin = 8;

// Fusion draws the groove and the handle alike all along the bar, so a
// handle that moved changed only the rows its ends crossed.
bool drawsAlikeAlong(const QWidget *bar)
{
    const QStyle *style = bar->style();
    // A style sheet's style draws a bar that no rule names with the
    // application's style.
    if (style && style->inherits("QStyleSheetStyle")) {
        const QLatin1String named("ScrollBar");
        if (qApp->styleSheet().contains(named))
            return false;
        for (const QWidget *widget = bar; widget; widget = widget->parentWidget()) {
            if (widget->styleSheet().contains(named))
                return false;
        }
        style = QApplication::style();
    }
    while (const auto *proxy = qobject_cast<const QProxyStyle *>(style))
        style = proxy->baseStyle();
    return style && style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

// The pane's canvas `widget` lies on, with nothing else painted between them.
const QWidget *paneCanvasBeneath(const QWidget *widget)
{
    for (widget = widget->parentWidget(); widget && !widget->isWindow(); widget = widget->parentWidget()) {
        if (qobject_cast<const PaneCanvasWidget *>(widget))
            return widget;
        if (widget->autoFillBackground() || widget->testAttribute(Qt::WA_OpaquePaintEvent))
            return nullptr;
    }
    return nullptr;
}

// Drawn again only when what it shows changed, and then only where: a
// streamed answer changes its range at every update, most often by less
// than a pixel of the handle, else by a few rows of its top end. A whole
// bar costs far more than its size says: Qt spreads each tall fill over
// worker threads and waits for them.
//
// Over the pane's canvas it draws the canvas beneath itself and is opaque:
// the bar is not (its groove's edges let what is under it show), and every
// strip of it redrawn would otherwise be painted by each widget beneath it
// as well.
class MessageColumnScrollBar : public QScrollBar {
public:
    MessageColumnScrollBar(Qt::Orientation orientation, QWidget *parent, int &styleReads,
                           const TavrelColorScheme &scheme)
        : QScrollBar(orientation, parent), m_styleReads(styleReads), m_scheme(scheme)
    {
    }

    // The view sets the range, then the value, when it follows a growing
    // answer: the handle's place between the two is never shown. While
    // held, the bar waits; released, it draws again what changed from the
    // place shown before to the one now: most often a strip at the handle's
    // top end, not its bottom end and the arrow below it as well.
    void hold() { ++m_held; }
    void release()
    {
        if (--m_held == 0 && std::exchange(m_heldChange, false))
            sliderChange(SliderValueChange);
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        // Shown once it is in its place: only then is the canvas known.
        setAttribute(Qt::WA_OpaquePaintEvent, canvasBeneath() != nullptr);
        QScrollBar::showEvent(event);
    }

    void paintEvent(QPaintEvent *event) override
    {
        if (const QWidget *canvas = canvasBeneath()) {
            QPainter painter(this);
            PaneCanvas::paint(painter, QRect(mapFrom(canvas, QPoint(0, 0)), canvas->size()), event->rect(), m_scheme,
                              this);
        } else if (testAttribute(Qt::WA_OpaquePaintEvent)) {
            // Moved away from the canvas: what is beneath shows again.
            setAttribute(Qt::WA_OpaquePaintEvent, false);
            update();
            return;
        }
        QScrollBar::paintEvent(event);
    }

    bool event(QEvent *event) override
    {
        // A style or style sheet set here, on an ancestor or on the
        // application reaches the bar as a style change.
        if (event->type() == QEvent::StyleChange || event->type() == QEvent::ParentChange)
            m_alike.reset();
        return QScrollBar::event(event);
    }

    void sliderChange(SliderChange change) override
    {
        if (m_held > 0 && change != SliderOrientationChange && m_shown) {
            m_heldChange = true;
            return;
        }
        QStyleOptionSlider option;
        initStyleOption(&option);
        const Shown now{style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                        value() == minimum(), value() == maximum()};
        const std::optional<Shown> before = std::exchange(m_shown, now);
        if (change == SliderOrientationChange || !before) {
            QScrollBar::sliderChange(change);
            return;
        }
        if (*before == now)
            return;
        const QRect &was = before->handle;
        const QRect &is = now.handle;
        if (orientation() != Qt::Vertical || was.isEmpty() || is.isEmpty() || was.left() != is.left() ||
            was.width() != is.width() || !alike()) {
            QScrollBar::sliderChange(change);
            return;
        }
        // The rows between each end's old and new place, with the edges
        // drawn on either side.
        constexpr int edge = 3;
        const auto crossed = [this](int from, int to) {
            return QRect(0, qMin(from, to) - edge, width(), qAbs(to - from) + 1 + 2 * edge);
        };
        QRegion changed;
        if (was.top() != is.top())
            changed += crossed(was.top(), is.top());
        if (was.bottom() != is.bottom())
            changed += crossed(was.bottom(), is.bottom());
        // An arrow looks disabled at its end of the range: a growing range
        // leaves the end, and following it comes back, at every update.
        const auto arrow = [&](QStyle::SubControl control) {
            changed += style()->subControlRect(QStyle::CC_ScrollBar, &option, control, this);
        };
        if (before->atStart != now.atStart)
            arrow(QStyle::SC_ScrollBarSubLine);
        if (before->atEnd != now.atEnd)
            arrow(QStyle::SC_ScrollBarAddLine);
        update(changed);
    }

private:
    const QWidget *canvasBeneath() const { return paneCanvasBeneath(this); }

    // Kept until the style changes: looking through the style sheets at
    // every streamed update costs more than the strip it saves.
    bool alike()
    {
        if (!m_alike) {
            ++m_styleReads;
            m_alike = drawsAlikeAlong(this);
        }
        return *m_alike;
    }

    struct Shown {
        QRect handle;
        bool atStart = false;
        bool atEnd = false;
        bool operator==(const Shown &) const = default;
    };
    std::optional<Shown> m_shown;
    std::optional<bool> m_alike;
    int m_held = 0;
    bool m_heldChange = false;
    int &m_styleReads;
    const TavrelColorScheme &m_scheme;
};

// Holds the view's bar while the range and the value change together.
class BarHold {
public:
    explicit BarHold(QScrollBar *bar) : m_bar(dynamic_cast<MessageColumnScrollBar *>(bar))
    {
        if (m_bar)
            m_bar->hold();
    }
    ~BarHold()
    {
        if (m_bar)
            m_bar->release();
    }
    BarHold(const BarHold &) = delete;
    BarHold &operator=(const BarHold &) = delete;

private:
    MessageColumnScrollBar *m_bar;
};

} // namespace

MessageColumnView::MessageColumnView(AssistantStore &store, QWidget *parent)
    : QAbstractScrollArea(parent), m_store(store)
{
    setObjectName(QStringLiteral("messageColumn"));
    setAccessibleName(L("Messages"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::ClickFocus);
    // Drawn whole by us, so scrolling can move the pixels already on screen.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setMouseTracking(true);
    setVerticalScrollBar(new MessageColumnScrollBar(Qt::Vertical, this, m_counters.scrollBarStyleReads, m_scheme));
    verticalScrollBar()->setSingleStep(24);
    m_painter.setBaseFont(font());
    m_clock.start();
    m_spinnerTimer.setInterval(60);
    connect(&m_spinnerTimer, &QTimer::timeout, this, &MessageColumnView::tickSpinners);
    m_unlaidTimer.setInterval(0);
    connect(&m_unlaidTimer, &QTimer::timeout, this, &MessageColumnView::layOutUnlaidStep);

    m_model = new MessageListModel(store, this);
    connect(m_model, &QAbstractItemModel::modelReset, this, &MessageColumnView::onReset);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &MessageColumnView::onInserted);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &MessageColumnView::onRemoved);
    connect(m_model, &QAbstractItemModel::dataChanged, this, &MessageColumnView::onChanged);
    connect(m_model, &MessageListModel::captionsChanged, this, [this] {
        layoutAll();
        redrawWhole();
    });
    // Kept from the last change: reading it at each paint would look at the
    // preferences file at every streamed update.
    m_scheme = TavrelAppearance::shared().scheme();
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, [this] {
        m_scheme = TavrelAppearance::shared().scheme();
        redrawWhole();
        verticalScrollBar()->update();
    });
    // Called at once, which lays the rows out a first time: the model must
    // exist by then.
    tavrelFollowTouch(this, [this](bool) {
        m_painter.setButtonEdge(tavrelTouchTarget(this).width());
        layoutAll();
        redrawWhole();
    });

    for (auto signal :
         {&AssistantStore::conversationsChanged, &AssistantStore::selectionChanged, &AssistantStore::listViewChanged})
        connect(&store, signal, this, &MessageColumnView::follow);

    // The rules react to changes only: what is there now is their baseline.
    m_seenSelection = store.selectedID();
    m_seenCount = m_model->rowCount();
    m_seenHasLast = m_seenCount > 0;
    m_seenLastText = m_seenHasLast ? m_model->messages().constLast().text : MessageText();
    m_seenNavigation = store.searchNavigation();
    // A conversation already selected (a library in before the window was
    // made) opens at its end, as one selected later does; a resize keeps
    // the end in view until the window has its size. A message a search
    // asks for is left to the next change.
    const bool asked =
        m_seenNavigation && m_seenNavigation->conversationID == m_seenSelection && m_seenNavigation->messageID;
    if (m_seenHasLast && !asked)
        scrollToBottom();
}

int MessageColumnView::columnWidth() const
{
    return qMax(1, qMin(widestColumn, viewport()->width() - 2 * sidePadding));
}

QRect MessageColumnView::rowRect(int row) const
{
    if (row < 0 || row >= m_geometry.size())
        return {};
    const int width = columnWidth();
    const int left = (viewport()->width() - width) / 2;
    return QRect(left, m_tops.at(row) - verticalScrollBar()->value(), width, m_geometry.at(row).height);
}

QRect MessageColumnView::buttonRect(int row, Button button) const
{
    const QRect place = rowRect(row);
    if (place.isNull())
        return {};
    const MessageBubblePainter::Geometry &g = m_geometry.at(row);
    QRect local;
    switch (button) {
    case Button::copy:
        local = g.copy;
        break;
    case Button::speak:
        local = g.speak;
        break;
    case Button::route:
        local = g.route;
        break;
    case Button::none:
        break;
    }
    return local.isNull() ? QRect() : local.translated(place.topLeft());
}

QRect MessageColumnView::bodyRect(int row) const
{
    const QRect place = rowRect(row);
    return place.isNull() ? QRect() : m_geometry.at(row).body.translated(place.topLeft());
}

int MessageColumnView::contentHeight() const
{
    if (m_geometry.isEmpty())
        return topPadding + anchorHeight;
    return m_tops.constLast() + m_geometry.constLast().height + rowSpacing + anchorHeight;
}

bool MessageColumnView::atBottom() const
{
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

int MessageColumnView::highlightedRow() const
{
    const std::optional<TavrelSearchNavigation> navigation = m_store.searchNavigation();
    if (!navigation || !navigation->messageID)
        return -1;
    return m_model->rowOf(*navigation->messageID);
}

MessageBubblePainter::Content MessageColumnView::content(int row) const
{
    MessageBubblePainter::Content content;
    content.message = m_model->message(row);
    const Conversation *selected = m_store.selected();
    content.caption = MessageCaption::text(content.message, selected);
    content.engine = MessageCaption::answerEngine(content.message, selected);
    return content;
}

void MessageColumnView::layoutAll()
{
    m_layoutWidth = columnWidth();
    const int count = m_model->rowCount();
    m_geometry.resize(count);
    m_tops.resize(count);
    for (int row = 0; row < count; ++row)
        m_geometry[row] = m_painter.geometry(content(row), m_layoutWidth);
    m_unlaid = 0;
    m_unlaidTimer.stop();
    placeTops();
    m_counters.rowsLaidOut += count;
    updateScrollRange();
    updateSpinnerTimer();
}

void MessageColumnView::layoutShown()
{
    m_layoutWidth = columnWidth();
    const int count = m_model->rowCount();
    m_geometry.resize(count);
    m_tops.resize(count);
    // From the last row up, until a row reaches above the viewport's top
    // (with the margin a paint takes around each row); the last one at least.
    int covered = anchorHeight + rowSpacing;
    int row = count;
    while (row > 0 && (row == count || covered <= viewport()->height() + bandMargin)) {
        --row;
        m_geometry[row] = m_painter.geometry(content(row), m_layoutWidth);
        covered += m_geometry.at(row).height + rowSpacing;
    }
    m_counters.rowsLaidOut += count - row;
    m_unlaid = row;
    if (m_unlaid > 0) {
        // Their stand-in height only sizes the scroll bar's handle meanwhile.
        const int laidHeight = covered - anchorHeight - rowSpacing * (count - m_unlaid + 1);
        MessageBubblePainter::Geometry standIn;
        standIn.height = laidHeight / (count - m_unlaid);
        for (int above = 0; above < m_unlaid; ++above)
            m_geometry[above] = standIn;
        m_unlaidTimer.start();
    } else {
        m_unlaidTimer.stop();
    }
    placeTops();
    updateScrollRange();
    updateSpinnerTimer();
}

void MessageColumnView::layOutUnlaid(qint64 budgetNs)
{
    if (m_unlaid == 0)
        return;
    const int firstLaid = m_unlaid;
    const int topBefore = m_tops.at(firstLaid);
    QElapsedTimer spent;
    spent.start();
    do {
        --m_unlaid;
        m_geometry[m_unlaid] = m_painter.geometry(content(m_unlaid), m_layoutWidth);
        ++m_counters.rowsLaidOut;
    } while (m_unlaid > 0 && (budgetNs < 0 || spent.nsecsElapsed() < budgetNs));
    placeTops();
    // The rows laid out before keep their place on screen: the value moves
    // by what the rows above them gained or lost.
    QScrollBar *bar = verticalScrollBar();
    const int value = bar->value();
    const BarHold hold(bar);
    m_shifting = true;
    updateScrollRange();
    bar->setValue(value + m_tops.at(firstLaid) - topBefore);
    m_shifting = false;
    updateSpinnerTimer();
    if (m_unlaid == 0)
        m_unlaidTimer.stop();
}

void MessageColumnView::layOutReached(int top)
{
    if (m_unlaid > 0 && top - 4 + verticalScrollBar()->value() < m_tops.at(m_unlaid) - rowSpacing)
        layOutUnlaid(-1);
}

void MessageColumnView::layOutUnlaidStep()
{
    // A few milliseconds a turn: a long conversation's earlier rows come
    // in several turns, none of them long.
    constexpr qint64 stepNs = 4'000'000;
    layOutUnlaid(stepNs);
}

void MessageColumnView::placeTops(int from)
{
    int top = from > 0 ? m_tops.at(from - 1) + m_geometry.at(from - 1).height + rowSpacing : topPadding;
    for (int row = from; row < m_tops.size(); ++row) {
        m_tops[row] = top;
        top += m_geometry.at(row).height + rowSpacing;
    }
}

void MessageColumnView::layoutRow(int row, bool textOnly)
{
    const MessageBubblePainter::Geometry before = m_geometry.at(row);
    m_geometry[row] = m_painter.geometry(content(row), m_layoutWidth);
    ++m_counters.rowsLaidOut;
    const int delta = m_geometry.at(row).height - before.height;
    if (delta != 0) {
        for (int next = row + 1; next < m_tops.size(); ++next)
            m_tops[next] += delta;
        // The rows below moved: they are redrawn where they now stand.
        for (int next = row + 1; next < m_tops.size(); ++next)
            markDirty(next);
    }
    // A streamed answer: its lines above the first that changed stay as
    // they are on screen.
    markDirty(row, textOnly ? MessageBubblePainter::changedPart(before, m_geometry.at(row)) : QRegion());
}

void MessageColumnView::markDirty(int row, const QRegion &part)
{
    const auto it = m_dirtyRows.find(row);
    if (it == m_dirtyRows.end())
        m_dirtyRows.insert(row, part);
    else if (!it->isEmpty())
        *it = part.isEmpty() ? QRegion() : it->united(part);
}

void MessageColumnView::repaintDirtyRows()
{
    for (auto it = m_dirtyRows.cbegin(); it != m_dirtyRows.cend(); ++it)
        repaintRow(it.key(), it.value());
    m_dirtyRows.clear();
}

void MessageColumnView::updateScrollRange()
{
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, qMax(0, contentHeight() - viewport()->height()));
}

int MessageColumnView::rowAt(int y) const
{
    const int content = y + verticalScrollBar()->value();
    // The last row whose top is at or above the point.
    const auto it = std::upper_bound(m_tops.cbegin(), m_tops.cend(), content);
    if (it == m_tops.cbegin())
        return -1;
    const int row = int(std::distance(m_tops.cbegin(), it)) - 1;
    return content < m_tops.at(row) + m_geometry.at(row).height ? row : -1;
}

void MessageColumnView::repaintRow(int row, const QRegion &part)
{
    const QRect place = rowRect(row);
    if (place.isNull())
        return;
    QRegion target;
    if (part.isEmpty()) {
        target = place.adjusted(-4, -4, 4, 4);
    } else {
        target = MessageBubblePainter::withMargin(part.translated(place.topLeft()), 4);
    }
    target &= viewport()->rect();
    if (!target.isEmpty())
        viewport()->update(target);
}

void MessageColumnView::onReset()
{
    clearSelection();
    m_hovered = {-1, Button::none};
    // Another conversation: follow() shows its end, or lays out the rest
    // when it shows anything else.
    if (m_inFollow)
        layoutShown();
    else
        layoutAll();
    redrawWhole();
}

void MessageColumnView::onInserted(const QModelIndex &, int first, int last)
{
    Q_UNUSED(last)
    // New rows come at the end; the earlier ones keep their layout.
    const int count = m_model->rowCount();
    int top = first > 0 ? m_tops.at(first - 1) + m_geometry.at(first - 1).height + rowSpacing : topPadding;
    m_geometry.resize(count);
    m_tops.resize(count);
    for (int row = first; row < count; ++row) {
        m_geometry[row] = m_painter.geometry(content(row), m_layoutWidth);
        ++m_counters.rowsLaidOut;
        m_tops[row] = top;
        top += m_geometry[row].height + rowSpacing;
        markDirty(row);
    }
    updateScrollRange();
    updateSpinnerTimer();
    if (!m_inFollow)
        redrawWhole();
}

void MessageColumnView::onRemoved(const QModelIndex &, int first, int)
{
    m_geometry.resize(first);
    m_tops.resize(first);
    m_unlaid = qMin(m_unlaid, first);
    if (m_selectionRow >= first)
        clearSelection();
    updateScrollRange();
    updateSpinnerTimer();
    redrawWhole();
}

void MessageColumnView::onChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    const bool textOnly = roles == QList<int>{Qt::DisplayRole};
    for (int row = topLeft.row(); row <= bottomRight.row() && row < m_geometry.size(); ++row) {
        if (row == m_selectionRow) {
            const int length = int(m_model->message(row).text.utf16Size());
            m_selection.start = qMin(m_selection.start, length);
            m_selection.end = qMin(m_selection.end, length);
        }
        // A row not laid out yet takes the message as it is when its turn comes.
        if (row < m_unlaid)
            continue;
        layoutRow(row, textOnly);
    }
    updateScrollRange();
    updateSpinnerTimer();
    if (!m_inFollow)
        repaintDirtyRows();
}

void MessageColumnView::follow()
{
    const BarHold hold(verticalScrollBar());
    m_inFollow = true;
    m_model->refresh();
    m_inFollow = false;

    const std::optional<QUuid> selection = m_store.selectedID();
    const qsizetype count = m_model->rowCount();
    const bool hasLast = count > 0;
    const MessageText lastText = hasLast ? m_model->messages().constLast().text : MessageText();
    const std::optional<TavrelSearchNavigation> navigation = m_store.searchNavigation();

    bool toBottom = false;
    int centreRow = -1;
    if (hasLast != m_seenHasLast || lastText != m_seenLastText)
        toBottom = true;
    if (count != m_seenCount)
        toBottom = true;
    if (selection != m_seenSelection) {
        if (navigation && navigation->conversationID == selection && navigation->messageID)
            centreRow = m_model->rowOf(*navigation->messageID);
        else
            toBottom = true;
    }
    if (navigation != m_seenNavigation) {
        if (navigation && navigation->conversationID == selection && navigation->messageID) {
            centreRow = m_model->rowOf(*navigation->messageID);
            toBottom = false;
        }
        // The highlight moves with the request.
        redrawWhole();
    }
    m_seenSelection = selection;
    m_seenCount = count;
    m_seenHasLast = hasLast;
    m_seenLastText = lastText;
    m_seenNavigation = navigation;

    // Only the end of a newly selected conversation was laid out.
    if (m_unlaid > 0 && (centreRow >= 0 || !toBottom))
        layOutUnlaid(-1);
    // The rules run in order and each scrolls at once: a centring asked by
    // the selection or the search request comes last and wins.
    if (centreRow >= 0)
        centreOn(centreRow);
    else if (toBottom)
        scrollToBottom();
    repaintDirtyRows();
}

void MessageColumnView::scrollToBottom()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void MessageColumnView::centreOn(int row)
{
    if (row < 0 || row >= m_tops.size())
        return;
    const int middle = m_tops.at(row) + m_geometry.at(row).height / 2;
    verticalScrollBar()->setValue(middle - viewport()->height() / 2);
}

void MessageColumnView::redrawWhole()
{
    m_wholeDue = true;
    viewport()->update();
}

void MessageColumnView::paintEvent(QPaintEvent *event)
{
    // A whole redraw asked is part of the first paint that follows.
    m_wholeDue = false;
    QPainter painter(viewport());
    const QRect area = event->rect();
    // Its part of the canvas beneath, as the scroll bar beside it shows its
    // own: one drawing of the pane's size serves both, where a drawing of
    // the rows' narrower size would be a second one, as large, kept as long.
    QRect canvasRect = viewport()->rect();
    if (const QWidget *canvas = paneCanvasBeneath(viewport()))
        canvasRect = QRect(viewport()->mapFrom(canvas, QPoint(0, 0)), canvas->size());
    PaneCanvas::paint(painter, canvasRect, area, m_scheme, viewport());
    if (m_geometry.isEmpty())
        return;
    m_painter.startPass();
    // The scroll that reached them has laid them out; this is for any other
    // way the paint might reach them.
    layOutReached(area.top());
    const int contentTop = area.top() - 4 + verticalScrollBar()->value();
    const auto after = std::upper_bound(m_tops.cbegin(), m_tops.cend(), contentTop);
    const int first = qMax(0, int(std::distance(m_tops.cbegin(), after)) - 1);
    const int highlighted = highlightedRow();
    const QPalette colours = palette();
    for (int row = first; row < m_geometry.size(); ++row) {
        const QRect place = rowRect(row);
        if (place.top() > area.bottom())
            break;
        if (!place.adjusted(-4, -4, 4, 4).intersects(area))
            continue;
        if (row == highlighted) {
            QColor accent = colours.color(QPalette::Highlight);
            accent.setAlphaF(0.08f);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(place), 12, 12);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillPath(shape, accent);
        }
        MessageBubblePainter::State state;
        if (row == m_selectionRow)
            state.selection = m_selection;
        if (m_hovered.first == row)
            state.hovered = buttonRect(row, m_hovered.second).translated(-place.topLeft());
        state.spinnerAngle = qreal(m_clock.elapsed() % 1000) * 0.36;
        state.visible = area.translated(-place.topLeft());
        m_painter.paint(painter, place.topLeft(), content(row), m_geometry.at(row), colours, state);
        ++m_counters.rowsPainted;
    }
}

void MessageColumnView::resizeEvent(QResizeEvent *event)
{
    const bool wasAtBottom = atBottom() && !m_geometry.isEmpty();
    const QSize viewportBefore = viewport()->size();
    QAbstractScrollArea::resizeEvent(event);
    // A viewport of another size is drawn whole, its canvas with it.
    if (viewport()->size() != viewportBefore || event->size() != event->oldSize())
        redrawWhole();
    if (columnWidth() != m_layoutWidth)
        layoutAll();
    else
        updateScrollRange();
    if (wasAtBottom)
        scrollToBottom();
}

void MessageColumnView::scrollContentsBy(int dx, int dy)
{
    if (m_shifting)
        return;
    // Scrolled up to rows not laid out yet: they are, now, before the paint
    // that shows them, and the rows on screen stay where they are.
    layOutReached(0);
    // Only the column's band moves: beside it lies the canvas alone, which
    // stays where it is, so a followed answer brings in a strip as wide as
    // the column, not the viewport.
    const int width = columnWidth();
    const int left = (viewport()->width() - width) / 2;
    // Pixels about to be drawn anew (another conversation, another size)
    // are not worth moving first.
    if (m_wholeDue) {
        viewport()->update();
        return;
    }
    ++m_counters.pixelsMoved;
    viewport()->scroll(dx, dy, QRect(left - bandMargin, 0, width + 2 * bandMargin, viewport()->height()));
}

std::pair<int, MessageColumnView::Button> MessageColumnView::buttonAt(QPoint point) const
{
    const int row = rowAt(point.y());
    if (row < 0)
        return {-1, Button::none};
    for (Button button : {Button::copy, Button::speak, Button::route}) {
        const QRect rect = buttonRect(row, button);
        if (!rect.isNull() && rect.contains(point))
            return {row, button};
    }
    return {row, Button::none};
}

int MessageColumnView::cursorAt(int row, QPoint point) const
{
    const QRect body = bodyRect(row);
    return m_painter.cursorAt(m_model->message(row), body.width(), QPointF(point - body.topLeft()));
}

void MessageColumnView::pressButton(int row, Button button)
{
    const ChatMessage &message = m_model->message(row);
    switch (button) {
    case Button::copy:
        m_store.copy(message.text);
        break;
    case Button::speak:
        m_store.speak(message.text);
        break;
    case Button::route: {
        auto *popover = new AutomaticRoutePopover(message, this);
        popover->popUp(viewport(), buttonRect(row, Button::route));
        break;
    }
    case Button::none:
        break;
    }
}

void MessageColumnView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    const auto [row, button] = buttonAt(point);
    if (button != Button::none) {
        m_pressed = {row, button};
        return;
    }
    const int previous = m_selectionRow;
    clearSelection();
    if (previous >= 0)
        repaintRow(previous);
    if (row >= 0 && !m_geometry.at(row).spinner && bodyRect(row).adjusted(0, -4, 0, 4).contains(point)) {
        m_selectionRow = row;
        const int at = cursorAt(row, point);
        m_selection = {at, at};
        m_selecting = true;
    }
}

void MessageColumnView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    if (m_selecting && m_selectionRow >= 0) {
        m_selection.end = cursorAt(m_selectionRow, point);
        repaintRow(m_selectionRow);
        return;
    }
    const auto hovered = buttonAt(point);
    const std::pair<int, Button> shown = hovered.second == Button::none ? std::pair{-1, Button::none} : hovered;
    if (shown != m_hovered) {
        const int before = m_hovered.first;
        m_hovered = shown;
        if (before >= 0)
            repaintRow(before);
        if (shown.first >= 0)
            repaintRow(shown.first);
    }
    if (shown.second != Button::none)
        viewport()->setCursor(Qt::PointingHandCursor);
    else if (hovered.first >= 0 && bodyRect(hovered.first).contains(point) && !m_geometry.at(hovered.first).spinner)
        viewport()->setCursor(Qt::IBeamCursor);
    else
        viewport()->unsetCursor();
}

void MessageColumnView::mouseReleaseEvent(QMouseEvent *event)
{
    m_selecting = false;
    const auto pressed = m_pressed;
    m_pressed = {-1, Button::none};
    if (pressed.second != Button::none && buttonAt(event->position().toPoint()) == pressed)
        pressButton(pressed.first, pressed.second);
}

void MessageColumnView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    const int row = rowAt(point.y());
    if (row < 0 || m_geometry.at(row).spinner || !bodyRect(row).contains(point))
        return;
    // The word under the pointer.
    const QString &text = m_model->message(row).text;
    const int at = cursorAt(row, point);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(at);
    const qsizetype start = words.isAtBoundary() ? at : words.toPreviousBoundary();
    words.setPosition(at);
    const qsizetype end = words.toNextBoundary();
    if (start >= 0 && end > start)
        selectText(row, int(start), int(end));
}

void MessageColumnView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty()) {
        m_store.copy(selectedText());
        return;
    }
    if (event->matches(QKeySequence::SelectAll) && m_selectionRow >= 0) {
        selectText(m_selectionRow, 0, int(m_model->message(m_selectionRow).text.utf16Size()));
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void MessageColumnView::contextMenuEvent(QContextMenuEvent *event)
{
    const int row = rowAt(event->pos().y());
    const QString chosen = selectedText();
    if (row < 0 && chosen.isEmpty())
        return;
    QMenu menu(this);
    QAction *copySelection = menu.addAction(L("Copier"));
    copySelection->setEnabled(!chosen.isEmpty());
    QAction *selectAll = nullptr;
    if (row >= 0 && !m_geometry.at(row).spinner)
        selectAll = menu.addAction(L("Tout sélectionner"));
    QAction *chosenAction = menu.exec(event->globalPos());
    if (chosenAction == copySelection)
        m_store.copy(chosen);
    else if (selectAll && chosenAction == selectAll)
        selectText(row, 0, int(m_model->message(row).text.utf16Size()));
}

bool MessageColumnView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const auto [row, button] = buttonAt(help->pos());
        QString tip;
        if (button == Button::copy)
            tip = L("Copier");
        else if (button == Button::speak)
            tip = L("Lire");
        else if (button == Button::route)
            tip = AutomaticRouteDetail::helpText();
        else if (row >= 0 && !m_model->message(row).isUser() &&
                 m_geometry.at(row).mark.translated(rowRect(row).topLeft()).contains(help->pos()))
            tip = EngineMark::labelFor(content(row).engine);
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    if (event->type() == QEvent::Leave && m_hovered.first >= 0) {
        const int before = m_hovered.first;
        m_hovered = {-1, Button::none};
        repaintRow(before);
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void MessageColumnView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_painter.setBaseFont(font());
        layoutAll();
        redrawWhole();
    }
}

QString MessageColumnView::selectedText() const
{
    if (m_selectionRow < 0 || m_selectionRow >= m_model->rowCount() || m_selection.isEmpty())
        return {};
    const int start = qMin(m_selection.start, m_selection.end);
    const int length = qAbs(m_selection.end - m_selection.start);
    return m_model->message(m_selectionRow).text.toString().mid(start, length);
}

void MessageColumnView::selectText(int row, int start, int end)
{
    const int previous = m_selectionRow;
    if (row < 0 || row >= m_model->rowCount()) {
        clearSelection();
    } else {
        const int length = int(m_model->message(row).text.utf16Size());
        m_selectionRow = row;
        m_selection = {qBound(0, start, length), qBound(0, end, length)};
    }
    if (previous >= 0)
        repaintRow(previous);
    if (m_selectionRow >= 0)
        repaintRow(m_selectionRow);
}

void MessageColumnView::clearSelection()
{
    m_selectionRow = -1;
    m_selection = {};
    m_selecting = false;
}

void MessageColumnView::updateSpinnerTimer()
{
    bool waiting = false;
    for (const MessageBubblePainter::Geometry &g : std::as_const(m_geometry)) {
        if (g.spinner) {
            waiting = true;
            break;
        }
    }
    if (waiting && !m_spinnerTimer.isActive())
        m_spinnerTimer.start();
    else if (!waiting)
        m_spinnerTimer.stop();
}

void MessageColumnView::tickSpinners()
{
    for (int row = 0; row < m_geometry.size(); ++row) {
        if (!m_geometry.at(row).spinner)
            continue;
        const QRect body = bodyRect(row);
        if (body.intersects(viewport()->rect()))
            viewport()->update(body.adjusted(-2, -2, 2, 2));
    }
}
