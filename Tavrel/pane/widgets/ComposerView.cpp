/*
 * Builds the composer's widgets and keeps them in step with the AssistantStore. The constructor
 * creates them from top to bottom, then connects the store's signals to a coalesced refresh, which
 * works out from the store what they show. The draft takes a quicker path: pushDraft carries it
 * from the field to the store and pullDraft back, with m_pushing keeping one from setting off the
 * other. Clicks are passed to the store or the host view. The widgets must exist before the first
 * refresh, which uses them without a null test.
 */
#include "Tavrel/pane/widgets/ComposerView.h"

#include "Tavrel/platform/CoalescedCall.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/conversations/TavrelDocumentImport.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/ComposerState.h"
#include "Tavrel/pane/widgets/ComposerTextEdit.h"
#include "Tavrel/pane/widgets/PaneSpinner.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/pane/widgets/MessageBubblePainter.h"
#include "Tavrel/routing/widgets/ComposerModelControls.h"
#include "Tavrel/routing/widgets/ComposerModelMenus.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelAttachmentStrip.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The rounded capsule around the field: the light fill in light windows,
// then a faint glass of its own.
class Capsule : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Drawn once per size, scheme and pixel ratio, then copied: a send
    // redraws the buttons and the field in it, and the whole rounded
    // shape cost more than the little of it they uncover.
    void paintEvent(QPaintEvent *) override
    {
        const bool dark = TavrelAppearance::shared().dark();
        const qreal ratio = devicePixelRatioF();
        // The pixmap is larger than the widget by the pixel ratio, so sizes are compared in widget
        // units: at a ratio of 2, a capsule of 800 by 50 has a pixmap of 1600 by 100, which counts
        // as 800 by 50 again. The scheme is compared because it decides the colours.
        if (m_drawn.isNull() || m_drawn.deviceIndependentSize() != QSizeF(size()) || m_drawnDark != dark ||
            m_drawn.devicePixelRatio() != ratio) {
            m_drawn = QPixmap(size() * ratio);
            // Set before painting, so that draw can work in widget coordinates. The transparent
            // fill is needed too: a new pixmap has undefined content, which would show outside the
            // rounded corners.
            m_drawn.setDevicePixelRatio(ratio);
            m_drawn.fill(Qt::transparent);
            QPainter shapePainter(&m_drawn);
            draw(shapePainter, dark);
            m_drawnDark = dark;
        }
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_drawn);
    }

private:
    void draw(QPainter &painter, bool dark) const
    {
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen 1 wide is centred on its path, so the inset of one half keeps the whole edge line
        // inside the widget.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(shape, 27, 27);
        // In a light window this fill lies under the translucent white. In a dark one there is
        // only the white film, 16 of 255 or about 6 percent, over what is behind the capsule.
        if (!dark)
            painter.fillPath(path, TavrelPalette::color(0xEFF0EC));
        QColor glass = dark ? QColor(255, 255, 255, 16) : QColor(255, 255, 255, 120);
        painter.fillPath(path, glass);
        QColor edge = dark ? QColor(255, 255, 255, 28) : QColor(0, 0, 0, 22);
        painter.setPen(QPen(edge, 1));
        painter.drawPath(path);
    }

    // The finished capsule and the scheme it was drawn for; paintEvent replaces the two together.
    QPixmap m_drawn;
    bool m_drawnDark = false;
};

// The round send/stop button in the window's accent colour.
class SendButton : public QToolButton {
public:
    using QToolButton::QToolButton;
    QSize sizeHint() const override { return {29, 29}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = MessageBubblePainter::accent();
        QColor ink = Qt::white;
        // The order of the cases matters: a disabled button ignores the pointer, and a pressed
        // one, which is usually under the mouse as well, turns darker rather than lighter.
        if (!isEnabled()) {
            // A grey disc with a grey arrow: a faded accent with a white
            // arrow still reads as a button to press on a dark window.
            const bool dark = TavrelAppearance::shared().dark();
            fill = dark ? QColor(0x45, 0x46, 0x4A) : QColor(0xC4, 0xC5, 0xC2);
            ink = dark ? QColor(0xA8, 0xA8, 0xAD) : QColor(0x5F, 0x5F, 0x64);
        } else if (isDown()) {
            fill = fill.darker(115);
        } else if (underMouse()) {
            fill = fill.lighter(110);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        // The symbol comes from the mark on the button, not from its icon, so code that changes
        // the mark must also ask for a repaint, as refresh does.
        const QString symbol = PaneSymbols::markOf(this);
        const int edge = 15;
        const QPixmap glyph = PaneSymbols::pixmap(symbol, edge, devicePixelRatioF(), ink);
        // In a button of 29 by 29, the 15-pixel glyph starts at (29 - 15) / 2 = 7 on both axes.
        painter.drawPixmap(QRect((width() - edge) / 2, (height() - edge) / 2, edge, edge), glyph);
        // The base class does not paint here, so the keyboard focus needs a ring of its own, drawn
        // last to lie over the disc.
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }
};

QFont sized(QFont font, int pixels)
{
    font.setPixelSize(pixels);
    return font;
}

QLabel *secondaryLabel(QWidget *parent, int pixels)
{
    auto *label = new QLabel(parent);
    // Shown as it stands: a text from the store that contains tags is not read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setFont(sized(label->font(), pixels));
    return label;
}

QPixmap dot(bool connected, qreal ratio)
{
    // The dot is 5 wide in widget units; at a ratio of 2 the pixmap has 10 by 10 pixels, and the
    // painter still draws from 0 to 5.
    QPixmap pixmap(QSize(5, 5) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(connected ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00));
    painter.drawEllipse(QRectF(0, 0, 5, 5));
    return pixmap;
}

// Shows `widget`, drawn with the window's next paint: a widget shown asks
// for its paint by an event of its own, which comes after a paint already
// asked for and so brings a second one.
void showInThisPaint(QWidget *widget)
{
    // isHidden tells whether this widget itself is hidden, not whether it can be seen, so the test
    // also holds while a parent is hidden.
    if (!widget->isHidden())
        return;
    widget->show();
    QCoreApplication::removePostedEvents(widget, QEvent::UpdateLater);
    widget->update();
}

} // namespace

ComposerView::ComposerView(MainWindowHost &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("composerView"));
    AssistantStore &store = view.store();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12 - 8, 0, 20 - 16);
    layout->setSpacing(10);

    m_attachments = new TavrelAttachmentStrip(this);
    m_attachments->setDocumentReader([this](const QStringList &paths, Cancellation::Token token) {
        // The documents go where they were dropped, whatever is selected
        // by the time the reading ends.
        m_attachTarget = m_view.store().selectedID();
        return TavrelDocumentImport::readInBackground(paths, std::move(token));
    });
    connect(m_attachments, &TavrelAttachmentStrip::openRequested, this,
            [this](const TavrelDocument &document) { m_view.store().showDocument(document); });
    connect(m_attachments, &TavrelAttachmentStrip::removeRequested, this,
            [this](const QUuid &id) { m_view.store().removeAttachedDocument(id); });
    connect(m_attachments, &TavrelAttachmentStrip::documentsRead, this, [this](const QList<TavrelDocument> &documents) {
        AssistantStore &store = m_view.store();
        // An exception must not leave a slot called by Qt, so a refusal ends here and becomes the
        // store's error message. The target is the conversation noted when the reading began.
        try {
            store.addAttachedDocuments(documents, m_attachTarget);
        } catch (const BridgeError &error) {
            store.setErrorMessage(error.message());
        }
    });
    connect(m_attachments, &TavrelAttachmentStrip::attachFailed, this,
            [this](const QString &message) { m_view.store().setErrorMessage(message); });
    layout->addWidget(m_attachments);

    m_activity = secondaryLabel(this, 12);
    m_activity->setObjectName(QStringLiteral("activity"));
    m_activity->setWordWrap(true);
    layout->addWidget(m_activity);

    m_computerActions = new QToolButton(this);
    m_computerActions->setObjectName(QStringLiteral("macActions"));
    m_computerActions->setAutoRaise(true);
    m_computerActions->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_computerActions->setFont(sized(font(), 12));
    m_computerActions->setIconSize(QSize(13, 13));
    // Checked and tinted while actions are on; the click opens their settings
    // and leaves the state to the store.
    m_computerActions->setCheckable(true);
    connect(m_computerActions, &QToolButton::clicked, this, [this] {
        // The click has already toggled the checkable button, so the store's value is put back
        // before the settings open.
        m_computerActions->setChecked(m_view.store().computerActions());
        m_view.showComputerActions();
    });
    auto *actionsRow = new QHBoxLayout;
    actionsRow->setContentsMargins(0, 0, 0, 0);
    actionsRow->addWidget(m_computerActions);
    actionsRow->addStretch(1);
    layout->addLayout(actionsRow);

    // Starts without text or entries; refresh fills in both and takes the empty text as the sign
    // that it has not done so yet.
    m_memory = ComposerModelMenus::menuButton(QString(), QStringLiteral("books.vertical"), {}, this);
    m_memory->setObjectName(QStringLiteral("memoryMenu"));
    m_memory->setFont(sized(font(), 12));
    m_memory->setForegroundRole(QPalette::PlaceholderText);
    auto *memoryRow = new QHBoxLayout;
    memoryRow->setContentsMargins(0, 0, 0, 0);
    memoryRow->addWidget(m_memory);
    memoryRow->addStretch(1);
    layout->addLayout(memoryRow);

    // capsule creates the field and its two buttons, and statusLine the widgets of the last row.
    // Both have to run before the focus proxy is set and before the first refresh.
    layout->addWidget(capsule());
    m_models = new ComposerModelControls(store, this);
    layout->addWidget(m_models);
    layout->addWidget(statusLine());
    setMaximumWidth(850);
    setFocusProxy(m_field);

    // A send or a stop changes the store several times in one turn: redrawn
    // once, before the next paint, with what they leave.
    auto *refreshing = new CoalescedCall(this, [this] { refresh(); });
    // The list holds one type of member pointer, so a signal with other parameters would need a
    // connect of its own.
    for (auto signal :
         {&AssistantStore::selectionChanged, &AssistantStore::composerChanged, &AssistantStore::runningChanged,
          &AssistantStore::connectionsChanged, &AssistantStore::availabilityChanged, &AssistantStore::importingChanged,
          &AssistantStore::resettingChanged, &AssistantStore::settingsChanged, &AssistantStore::listViewChanged})
        connect(&store, signal, refreshing, &CoalescedCall::request);
    // An answer's streamed text changes nothing shown here.
    connect(&store, &AssistantStore::conversationsChanged, refreshing, [refreshing, &store] {
        if (!store.answerTextChange())
            refreshing->request();
    });
    // These two skip the coalescing, so the field follows the store at once and a key typed before
    // the next refresh meets the current draft.
    connect(&store, &AssistantStore::composerChanged, this, &ComposerView::pullDraft);
    connect(&store, &AssistantStore::selectionChanged, this, &ComposerView::pullDraft);
    // Signals sent before the connections were made are not repeated, so the first state is
    // fetched here.
    pullDraft();
    refresh();
}

// Lays out the attach button, the field and the send button along the bottom edge, so the buttons
// stay beside the last line while the field grows upwards.
QWidget *ComposerView::capsule()
{
    auto *shell = new Capsule(this);
    shell->setObjectName(QStringLiteral("composerCapsule"));
    auto *row = new QHBoxLayout(shell);
    row->setContentsMargins(8, 0, 9, 0);
    row->setSpacing(12);

    m_attach = new QToolButton(shell);
    m_attach->setObjectName(QStringLiteral("attach"));
    m_attach->setAutoRaise(true);
    m_attach->setIcon(PaneSymbols::secondaryIcon(QStringLiteral("plus")));
    PaneSymbols::mark(m_attach, QStringLiteral("plus"));
    m_attach->setIconSize(QSize(14, 14));
    m_attach->setFixedSize(32, 36);
    m_attach->setToolTip(L("Ajouter des pièces jointes"));
    m_attach->setAccessibleName(L("Ajouter des pièces jointes"));
    connect(m_attach, &QToolButton::clicked, this, [this] {
        m_view.store().attachDocuments();
        m_view.focusComposer();
    });
    row->addWidget(m_attach, 0, Qt::AlignBottom);
    row->setAlignment(m_attach, Qt::AlignBottom);

    m_field = new ComposerTextEdit(shell);
    m_field->setPlaceholderText(L("Demander à Tavrel"));
    connect(m_field, &QPlainTextEdit::textChanged, this, &ComposerView::pushDraft);
    // Return asks only for a send; unlike the button, it never calls stop.
    connect(m_field, &ComposerTextEdit::submitted, this, [this] { m_view.store().send(false); });
    row->addWidget(m_field, 1, Qt::AlignBottom);

    m_send = new SendButton(shell);
    m_send->setObjectName(QStringLiteral("send"));
    m_send->setFixedSize(29, 29);
    m_send->setCursor(Qt::PointingHandCursor);
    connect(m_send, &QToolButton::clicked, this, &ComposerView::sendOrStop);
    auto *sendBox = new QVBoxLayout;
    sendBox->setContentsMargins(0, 9, 0, 9);
    sendBox->addWidget(m_send);
    row->addLayout(sendBox);
    row->setAlignment(sendBox, Qt::AlignBottom);
    // The attach button sits 7 above the capsule's bottom edge.
    row->setContentsMargins(8, 0, 9, 7);
    // The 2 here and the row's 7 leave 9 below the send button, as much as its own margin above.
    sendBox->setContentsMargins(0, 9, 0, 2);
    return shell;
}

QWidget *ComposerView::statusLine()
{
    auto *line = new QWidget(this);
    line->setObjectName(QStringLiteral("statusLine"));
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(6);
    m_dot = new QLabel(line);
    m_dot->setFixedSize(5, 5);
    row->addWidget(m_dot);
    m_engine = secondaryLabel(line, 11);
    m_engine->setObjectName(QStringLiteral("engineLabel"));
    row->addWidget(m_engine);
    row->addStretch(1);
    // Stays empty until refreshQuota adds its labels.
    m_quotaRow = new QHBoxLayout;
    m_quotaRow->setSpacing(6);
    row->addLayout(m_quotaRow);
    // The progress and the last answer's duration take turns in one place
    // of a fixed size, laid out here by hand: a widget shown lays out every
    // layout above it at once, and a place of a size of its own keeps the
    // turn from reaching the window's layouts.
    m_trailing = new QWidget(line);
    m_trailing->setObjectName(QStringLiteral("progressOrDuration"));
    m_trailing->hide();
    row->addWidget(m_trailing);
    m_progress = new PaneSpinner(12, m_trailing);
    // A child that was not hidden itself appears with its parent, so the spinner and the duration
    // would otherwise both show as soon as their place does.
    m_progress->hide();
    m_duration = new QLabel(m_trailing);
    m_duration->setObjectName(QStringLiteral("duration"));
    m_duration->setTextFormat(Qt::PlainText);
    QFont digits = sized(font(), 11);
    digits.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    m_duration->setFont(digits);
    // The label's own copy of the palette is changed, so the fainter text colour stays with the
    // duration.
    QPalette tertiary = m_duration->palette();
    QColor faint = tertiary.color(QPalette::WindowText);
    faint.setAlphaF(0.38f);
    tertiary.setColor(QPalette::WindowText, faint);
    m_duration->setPalette(tertiary);
    m_duration->hide();
    return line;
}

// Reads the labels back from the layout, skipping items without one. The pointers hold only until
// refreshQuota next rebuilds the row and deletes them.
QList<QLabel *> ComposerView::quotaLabels() const
{
    QList<QLabel *> labels;
    for (int i = 0; i < m_quotaRow->count(); ++i) {
        if (auto *label = qobject_cast<QLabel *>(m_quotaRow->itemAt(i)->widget()))
            labels.append(label);
    }
    return labels;
}

QString ComposerView::sendSymbol() const
{
    return PaneSymbols::markOf(m_send);
}

// Runs at each change of the field's text. The flag is up during setDraft, so a store signal
// raised by it does not make pullDraft rewrite the field while the user types.
void ComposerView::pushDraft()
{
    if (m_pushing)
        return;
    const QString text = m_field->toPlainText();
    if (text == m_view.store().draft())
        return;
    m_pushing = true;
    m_view.store().setDraft(text);
    m_pushing = false;
}

void ComposerView::pullDraft()
{
    if (m_pushing)
        return;
    // An equal text is left alone, because setPlainText would lose the cursor position, the
    // selection and the undo history.
    const QString draft = m_view.store().draft();
    if (draft == m_field->toPlainText())
        return;
    // setPlainText emits textChanged, and the flag keeps pushDraft from sending the same draft
    // back to the store.
    m_pushing = true;
    m_field->setPlainText(draft);
    m_field->moveCursor(QTextCursor::End);
    m_pushing = false;
}

// Asks the store at the moment of the click instead of trusting the symbol shown, which may wait
// for a coalesced refresh.
void ComposerView::sendOrStop()
{
    AssistantStore &store = m_view.store();
    if (store.busy())
        store.stop();
    else
        store.send(false);
}

// Works from the store's current state, whatever signal led here, so it can be repeated freely.
// Where a change means new icons, menus or labels, it first compares with what is already shown.
void ComposerView::refresh()
{
    const AssistantStore &store = m_view.store();
    const Conversation *selected = store.selected();
    const bool busy = store.busy();

    m_attachments->setDocuments(selected ? selected->documents.value_or(QList<TavrelDocument>())
                                         : QList<TavrelDocument>());
    // Removing depends on two things kept apart: the history mode, and whether an answer or a
    // reset is running.
    m_attachments->setRemovable(store.historyMode() == QLatin1String("active"));
    m_attachments->setRemoveEnabled(!busy && !store.resetting());
    // Reads back the list set above, so it has to follow setDocuments.
    m_attachments->setVisible(!m_attachments->documents().isEmpty());

    const std::optional<QUuid> id = store.selectedID();
    // Looked up by the selected id, so the activity of another conversation stays out; without a
    // selection the line is hidden.
    const bool hasActivity = id && store.activity().contains(*id);
    m_activity->setText(hasActivity ? store.activity().value(*id) : QString());
    m_activity->setVisible(hasActivity);

    const bool actions = store.computerActions();
    const QString actionsSymbol =
        actions ? QStringLiteral("cursorarrow.motionlines") : QStringLiteral("hand.raised.slash");
    // The mark stands for icon, text and tint together, which change only when it does. The
    // checked state is set outside this test, since a click toggles it without touching the mark.
    if (PaneSymbols::markOf(m_computerActions) != actionsSymbol) {
        m_computerActions->setIcon(actions ? PaneSymbols::icon(actionsSymbol) : PaneSymbols::secondaryIcon(actionsSymbol));
        PaneSymbols::mark(m_computerActions, actionsSymbol);
        m_computerActions->setText(actions ? L("Actions sur l’ordinateur activées")
                                      : L("Actions sur l’ordinateur désactivées"));
        QPalette tint = palette();
        const QColor text = actions ? tint.color(QPalette::Highlight) : tint.color(QPalette::PlaceholderText);
        tint.setColor(QPalette::ButtonText, text);
        tint.setColor(QPalette::WindowText, text);
        m_computerActions->setPalette(tint);
    }
    m_computerActions->setChecked(actions);

    const QStringList sources = store.memorySources();
    // At the first refresh an empty list can equal the one remembered, so the empty text is tested
    // as well to give the button its label.
    if (sources != m_memoryShown || m_memory->text().isEmpty()) {
        m_memoryShown = sources;
        m_memory->setText(L("%d conversation(s) en mémoire", int(sources.size())));
        QMenu *menu = m_memory->menu();
        // The same menu is emptied and filled again, so the button keeps the one it was given.
        menu->clear();
        for (const QString &title : sources)
            ComposerModelMenus::addItem(menu, title);
    }
    m_memory->setVisible(!sources.isEmpty());

    m_attach->setEnabled(ComposerState::attachEnabled(store));
    // Drawn again only when they change: a streamed answer refreshes this
    // at every update.
    const QString sendSymbolName = busy ? QStringLiteral("stop.fill") : QStringLiteral("arrow.up");
    if (PaneSymbols::markOf(m_send) != sendSymbolName) {
        PaneSymbols::mark(m_send, sendSymbolName);
        m_send->update();
    }
    m_send->setToolTip(busy ? L("Interrompre") : L("Envoyer"));
    m_send->setAccessibleName(m_send->toolTip());
    m_send->setEnabled(ComposerState::sendEnabled(store));

    const bool connected = store.isConnected(store.engine());
    const qreal ratio = devicePixelRatioF();
    // The null test makes the first refresh draw the dot even if the state already matches. A new
    // pixel ratio, as after a move to another screen, needs a new pixmap too.
    if (connected != m_connected || ratio != m_dotRatio || m_dot->pixmap().isNull()) {
        m_dot->setPixmap(dot(connected, ratio));
        m_dotRatio = ratio;
    }
    m_connected = connected;
    m_engine->setText(ComposerState::engineLabel(store));
    refreshQuota();

    const bool progress = ComposerState::showsProgress(store);
    const std::optional<QString> duration = ComposerState::durationText(store);
    // Progress comes before the duration, so the two flags are never both true;
    // placeProgressOrDuration counts on that, as it positions only one of the two widgets.
    const bool durationShown = !progress && duration.has_value();
    m_duration->setText(duration.value_or(QString()));
    placeProgressOrDuration(progress, durationShown);
}

void ComposerView::placeProgressOrDuration(bool progress, bool durationShown)
{
    // The progress keeps the size the duration had and stands at its right
    // end, where it stood when it took the line's end alone: a send then
    // moves nothing.
    const QSize spinner = m_progress->sizeHint();
    const QSize label = durationShown ? m_duration->sizeHint() : QSize();
    QSize size = durationShown ? label : spinner;
    // With a duration of 40 by 14 on show and a spinner of 12 by 12, the place stays 40 by 14 and
    // the spinner goes to x = 40 - 12 = 28. The hidden test is needed at first: without a fixed
    // size yet, the maximum is Qt's default of 16777215.
    if (progress && !m_trailing->isHidden())
        size = size.expandedTo(m_trailing->maximumSize());
    const int width = size.width();
    const int height = size.height();
    // What goes is hidden before what comes is shown, so it is drawn in its
    // final place in this turn's paint instead of moved there by a second.
    if (!progress)
        m_progress->hide();
    if (!durationShown)
        m_duration->hide();
    // With neither to show, the whole place goes and the status line gets its width back.
    if (!progress && !durationShown) {
        m_trailing->hide();
        return;
    }
    if (m_trailing->minimumSize() != QSize(width, height) || m_trailing->maximumSize() != QSize(width, height))
        m_trailing->setFixedSize(width, height);
    // The place has no layout, so the geometry is set by hand: the spinner keeps its own size at
    // the right end, the duration fills everything.
    if (progress)
        m_progress->setGeometry(width - spinner.width(), 0, spinner.width(), spinner.height());
    else
        m_duration->setGeometry(0, 0, width, height);
    // The parent comes first: a child shown inside a hidden parent would appear only along with
    // it, outside the handling of showInThisPaint.
    showInThisPaint(m_trailing);
    if (progress)
        showInThisPaint(m_progress);
    if (durationShown)
        showInThisPaint(m_duration);
}

// Rebuilds the quota labels only when a text or tooltip has changed, as refresh also runs for many
// changes that leave the quota alone.
void ComposerView::refreshQuota()
{
    const QList<ComposerState::QuotaLine> lines = ComposerState::quotaLines(m_view.store());
    QStringList key;
    for (const ComposerState::QuotaLine &line : lines)
        key << line.text << line.toolTip;
    // The separator keeps the parts apart: without it, the text "a" with the tooltip "b" would
    // give the same signature as the text "ab" with none.
    const QString signature = key.join(QChar(0x1f));
    if (signature == m_quotaShown && m_quotaRow->count() == lines.size())
        return;
    m_quotaShown = signature;
    // takeAt hands the item over to the caller, and the item does not own its widget, so both are
    // deleted, the widget first because it is reached through the item.
    while (QLayoutItem *item = m_quotaRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const ComposerState::QuotaLine &line : lines) {
        // Adding the label to the row makes it a child of the status line, whatever parent it
        // starts with.
        QLabel *label = secondaryLabel(this, 11);
        label->setText(line.text);
        label->setToolTip(line.toolTip);
        m_quotaRow->addWidget(label);
    }
}
