/*
 * Shows the companion's dialogue in a balloon with two pages, a compact one with the latest reply
 * and an expanded one with the message list and composer. The companion holds the state: buttons
 * and shortcuts call it, and refresh() reads everything back when it or the appearance reports a
 * change. Streamed reply text takes a shorter path, through a 16 ms timer to showMessages(), which
 * updates the current page alone. The view also hands the balloon's regions to the desktop and
 * animates the panel's entry and closing through fade().
 */
#include "Tavrel/companion/widgets/CompanionDialogueView.h"

#include "Tavrel/companion/widgets/CompanionBalloon.h"
#include "Tavrel/companion/widgets/CompanionBubbleShape.h"
#include "Tavrel/companion/widgets/CompanionComposerInput.h"
#include "Tavrel/companion/widgets/CompanionMessageText.h"
#include "Tavrel/companion/widgets/CompanionThinkingDots.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QGraphicsEffect>
#include <QVariantAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QColor primaryText(bool dark)
{
    return dark ? QColor(236, 238, 238) : QColor(28, 30, 31);
}

QColor secondaryText(bool dark)
{
    QColor colour = primaryText(dark);
    colour.setAlphaF(0.62f);
    return colour;
}

QColor linkColour(bool dark)
{
    return dark ? QColor(122, 200, 190) : QColor(28, 110, 100);
}

// At most three lines of `text` at `width`, the last one elided. Four lines
// of the balloon never hold `scanned` characters, so a long reply is laid
// out only that far.
QString threeLines(const QString &text, const QFont &font, int width, qsizetype scanned = 2000)
{
    // The cut may fall between the two halves of a surrogate pair; the lone first half is then
    // dropped.
    QString shown = text.left(scanned);
    if (shown.size() < text.size() && !shown.isEmpty() && shown.back().isHighSurrogate())
        shown.chop(1);
    // Remembers that text was left out, since three lines or fewer then prove nothing about the
    // whole.
    const bool cut = shown.size() < text.size();
    // QTextLayout breaks at a line separator, not at a newline. One character replaces one, so
    // positions in `shown` also hold in `text`, which the head taken below relies on.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> lines;
    // A fourth line is enough to know that the text overflows, so the layout stops there.
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < 4; line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(line);
    }
    layout.endLayout();
    // A cut text that filled three lines or fewer is laid out again in full. That second call
    // scans text.size() characters, so nothing is cut and it goes no deeper.
    if (lines.size() <= 3)
        return cut ? threeLines(text, font, width, text.size()) : text;
    const int third = lines.at(2).textStart();
    // The third and fourth lines are joined and an ellipsis added, so the elision has enough text
    // to fill the width and the mark shows even if everything fits. With a third line starting at
    // 80 and lengths 38 and 35, 73 characters are taken from 80.
    QString last = shown.mid(third, lines.at(2).textLength() + lines.at(3).textLength());
    last.remove(QChar::LineSeparator);
    const QString head = text.left(third);
    return head + QFontMetrics(font).elidedText(last + QStringLiteral("…"), Qt::ElideRight, width);
}

QToolButton *symbolButton(const QString &icon, const QString &label, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(TavrelIcons::icon(icon));
    button->setIconSize(QSize(12, 12));
    button->setAutoRaise(true);
    button->setToolTip(label);
    button->setAccessibleName(label);
    // Focus comes by Tab and not by click, so pressing the button leaves the keyboard where it
    // was, for instance in the composer.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

} // namespace

// One message of the expanded list; the user's own on a light backing.
class CompanionDialogueView::Row : public QWidget {
public:
    Row(bool user, bool dark, QWidget *parent) : QWidget(parent), m_user(user), m_dark(dark) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_user)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor colour = primaryText(m_dark);
        colour.setAlphaF(0.07f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }

private:
    bool m_user;
    // Fixed for the row's life: syncMessages() deletes and remakes the rows when the scheme
    // changes.
    bool m_dark;
};

// Draws the balloon scaled about its bottom centre and moved down, while it
// enters or closes; removed at rest so that it costs nothing then.
class CompanionDialogueView::Motion : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;

    void set(double scale, double offset)
    {
        m_scale = scale;
        m_offset = offset;
        // Asks for a redraw; without it the new values would wait for the next paint of the
        // balloon.
        update();
    }
    double scale() const { return m_scale; }
    double offset() const { return m_offset; }

protected:
    void draw(QPainter *painter) override
    {
        QPoint origin;
        const QPixmap picture =
            sourcePixmap(Qt::LogicalCoordinates, &origin, QGraphicsEffect::PadToEffectiveBoundingRect);
        const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
        const QPointF anchor(bounds.center().x(), bounds.bottom());
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The steps act on the picture in reverse order: the anchor goes to the origin, the
        // picture is scaled there, then put back with the offset added. For bounds 200 high at
        // scale 0.96 and offset 8, the bottom lands at 208 and the top at 16.
        painter->translate(anchor + QPointF(0, m_offset));
        painter->scale(m_scale, m_scale);
        painter->translate(-anchor);
        painter->drawPixmap(origin, picture);
        painter->restore();
    }

private:
    double m_scale = 1;
    double m_offset = 0;
};

CompanionDialogueView::CompanionDialogueView(TavrelCompanion &companion, QWidget *parent)
    : QWidget(parent), m_companion(companion)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Dates and numbers in the balloon follow the interface language.
    setLocale(AppLanguage::locale());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_balloon = new CompanionBalloon(this);
    outer->addWidget(m_balloon);
    auto *pages = new QWidget(m_balloon);
    // Both pages are built once and stay alive; refresh() only chooses which is current, so the
    // composer and the message rows survive a change of layout.
    m_layouts = new QStackedLayout(pages);
    m_balloon->setContent(pages);
    m_compact = makeCompact();
    m_expanded = makeExpanded();
    m_layouts->addWidget(m_compact);
    m_layouts->addWidget(m_expanded);

    // Works while the focus is on the view or one of its children. The composer receives its own
    // close action for Escape as well.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { m_companion.closeDialogue(); });

    // Gathers bursts of reply text into one update per 16 ms, so that a fast stream does not lay
    // out the text for each piece.
    m_replyFrame = new QTimer(this);
    m_replyFrame->setSingleShot(true);
    m_replyFrame->setTimerType(Qt::PreciseTimer);
    m_replyFrame->setObjectName(QStringLiteral("companionReplyFrame"));
    m_replyFrame->setInterval(16);
    connect(m_replyFrame, &QTimer::timeout, this, &CompanionDialogueView::showMessages);

    // Read before the first refresh(), which compares it with the current state to notice a
    // closing.
    m_wasShowing = m_companion.bubbleShowing();
    connect(&m_companion, &TavrelCompanion::changed, this, &CompanionDialogueView::refresh);
    // A running timer is left alone: restarting it at each piece would put the update off for as
    // long as the pieces kept coming.
    connect(&m_companion, &TavrelCompanion::replyTextChanged, this, [this] {
        if (!m_replyFrame->isActive())
            m_replyFrame->start();
    });
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &CompanionDialogueView::refresh);
    refresh();
}

CompanionDialogueView::~CompanionDialogueView() = default;

// Builds the compact page: title, then dots or text, then the actions. The widgets that change
// later are kept in members for refresh() and applyScheme(), which give them their state and
// colours.
QWidget *CompanionDialogueView::makeCompact()
{
    auto *page = new QWidget(this);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *title = new QHBoxLayout;
    m_compactTitle = new QLabel(L("Tavrel"), page);
    m_compactTitle->setFont(pixelFont(11, QFont::DemiBold));
    m_secondaryLabels.append(m_compactTitle);
    title->addWidget(m_compactTitle);
    title->addStretch();
    QToolButton *close = symbolButton(QStringLiteral("window-close"), L("Fermer"), page);
    connect(close, &QToolButton::clicked, this, [this] { m_companion.closeDialogue(); });
    m_closeButtons.append(close);
    title->addWidget(close);
    layout->addLayout(title);

    // The dots and the label share one place: refresh() shows the dots while a reply is awaited
    // and the label otherwise.
    m_compactDots = new CompanionThinkingDots(true, page);
    m_compactDots->setObjectName(QStringLiteral("companionCompactDots"));
    m_compactLabel = new QLabel(page);
    m_compactLabel->setObjectName(QStringLiteral("companionCompactText"));
    m_compactLabel->setTextFormat(Qt::PlainText);
    m_compactLabel->setWordWrap(true);
    m_compactLabel->setFont(pixelFont(13));
    m_compactLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_compactLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_compactLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Room for three lines with a little slack, matching the cut made by threeLines(): a line
    // spacing of 16 gives 3 * 17 + 2 = 53.
    m_compactLabel->setMaximumHeight(3 * (QFontMetrics(m_compactLabel->font()).lineSpacing() + 1) + 2);
    layout->addWidget(m_compactDots);
    layout->addWidget(m_compactLabel, 1);

    auto *actions = new QHBoxLayout;
    m_reply = new QPushButton(L("Répondre"), page);
    m_reply->setObjectName(QStringLiteral("companionReply"));
    m_reply->setFlat(true);
    m_reply->setCursor(Qt::PointingHandCursor);
    // The click does not switch the page itself; that happens when refresh() reads
    // dialogueExpanded().
    connect(m_reply, &QPushButton::clicked, this, [this] { m_companion.expandDialogue(); });
    actions->addWidget(m_reply);
    actions->addStretch();
    m_compactStop = new QPushButton(L("Arrêter"), page);
    m_compactStop->setObjectName(QStringLiteral("companionCompactStop"));
    m_compactStop->setFlat(true);
    m_compactStop->setFont(pixelFont(11));
    connect(m_compactStop, &QPushButton::clicked, this, [this] { m_companion.stopReply(); });
    actions->addWidget(m_compactStop);
    layout->addLayout(actions);

    // Return answers in the compact layout, like a default button.
    m_replyShortcut = new QShortcut(QKeySequence(Qt::Key_Return), page);
    // Limited to the compact page and its children, and refresh() turns it off while the dialogue
    // is expanded.
    m_replyShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(m_replyShortcut, &QShortcut::activated, this, [this] { m_companion.expandDialogue(); });
    return page;
}

// Builds the expanded page from the title down to the privacy note. The message list alone has a
// stretch factor, so it takes the height that the composer, error and notes leave.
QWidget *CompanionDialogueView::makeExpanded()
{
    auto *page = new QWidget(this);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *title = new QHBoxLayout;
    title->setSpacing(8);
    m_expandedTitle = new QLabel(L("Compagnon"), page);
    m_expandedTitle->setFont(pixelFont(13, QFont::DemiBold));
    m_secondaryLabels.append(m_expandedTitle);
    title->addWidget(m_expandedTitle);
    title->addStretch();
    m_collapse = symbolButton(QStringLiteral("go-down"), L("Réduire"), page);
    connect(m_collapse, &QToolButton::clicked, this, [this] { m_companion.expandDialogue(); });
    title->addWidget(m_collapse);
    QToolButton *close = symbolButton(QStringLiteral("window-close"), L("Fermer"), page);
    connect(close, &QToolButton::clicked, this, [this] { m_companion.closeDialogue(); });
    m_closeButtons.append(close);
    title->addWidget(close);
    layout->addLayout(title);

    m_scroll = new QScrollArea(page);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The list takes the viewport's width, so messages wrap to it; the horizontal bar is off and
    // could not reveal anything wider.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    // Made without a parent because the scroll area takes ownership in setWidget() below.
    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 3, 0, 3);
    m_listLayout->setSpacing(13);
    m_emptyList = new QLabel(L("Je vous écoute."), m_list);
    m_emptyList->setFont(pixelFont(13));
    m_emptyList->setContentsMargins(0, 8, 0, 0);
    m_secondaryLabels.append(m_emptyList);
    m_listLayout->addWidget(m_emptyList);
    // The rows have a layout of their own between the empty-list label and the dots, so
    // syncMessages() can remove and add rows without disturbing either.
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(13);
    m_listLayout->addLayout(m_rowsLayout);
    m_listDots = new CompanionThinkingDots(true, m_list);
    m_listDots->hide();
    m_listLayout->addWidget(m_listDots);
    // Takes up the spare height, so a short conversation stays at the top.
    m_listLayout->addStretch();
    m_scroll->setWidget(m_list);
    // The end of the conversation stays in view as it grows.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this](int, int maximum) { m_scroll->verticalScrollBar()->setValue(maximum); });
    layout->addWidget(m_scroll, 1);

    m_error = new QLabel(page);
    m_error->setObjectName(QStringLiteral("companionError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setFont(pixelFont(11));
    m_secondaryLabels.append(m_error);
    layout->addWidget(m_error);

    m_composerFrame = new QWidget(page);
    m_composerFrame->setObjectName(QStringLiteral("companionComposerFrame"));
    auto *composer = new QHBoxLayout(m_composerFrame);
    composer->setContentsMargins(11, 11, 11, 11);
    composer->setSpacing(10);
    // The draft lives in the companion, not here: typing calls setDraft(), and refresh() brings
    // the stored text back through the composer's update().
    m_composer = new CompanionComposerInput(
        {[this] { return m_companion.draft(); }, [this](const QString &text) { m_companion.setDraft(text); }},
        [this] { m_companion.sendDialogue(); }, [this] { m_companion.closeDialogue(); }, m_composerFrame);
    // Aligned to the bottom like the send button, so the button stays level with the last line
    // while the field grows.
    composer->addWidget(m_composer, 1, Qt::AlignBottom);
    m_send = new QToolButton(m_composerFrame);
    m_send->setObjectName(QStringLiteral("companionSend"));
    m_send->setFixedSize(23, 23);
    m_send->setIconSize(QSize(13, 13));
    m_send->setAutoRaise(true);
    // One button sends or stops. The choice is made from busy() at the click, not from the icon
    // shown, which dates from the last refresh().
    connect(m_send, &QToolButton::clicked, this, [this] {
        if (m_companion.busy())
            m_companion.stopReply();
        else
            m_companion.sendDialogue();
    });
    composer->addWidget(m_send, 0, Qt::AlignBottom);
    layout->addWidget(m_composerFrame);

    auto *engines = new QHBoxLayout;
    m_engineSymbol = new QLabel(page);
    engines->addWidget(m_engineSymbol);
    m_engineMenu = new QToolButton(page);
    m_engineMenu->setObjectName(QStringLiteral("companionEngineMenu"));
    m_engineMenu->setAccessibleName(L("Répondre avec"));
    m_engineMenu->setPopupMode(QToolButton::InstantPopup);
    m_engineMenu->setAutoRaise(true);
    m_engineMenu->setFont(pixelFont(11));
    // The button is the menu's parent because setMenu() does not take ownership.
    auto *menu = new QMenu(m_engineMenu);
    // Listed when opened: the connections are read only then.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        // Clearing deletes the actions the menu made at its last opening, and their connections go
        // with them, so a choice is not reported twice.
        menu->clear();
        for (const AIEngine &engine : m_companion.dialogueProviders()) {
            QAction *action = menu->addAction(engine.name());
            action->setCheckable(true);
            action->setChecked(engine.rawValue() == m_companion.dialogueEngine());
            // Copied for the handler, which runs after the loop and its engine reference are gone.
            const QString identifier = engine.rawValue();
            connect(action, &QAction::triggered, this,
                    [this, identifier] { m_companion.chooseDialogueEngine(identifier); });
        }
    });
    m_engineMenu->setMenu(menu);
    engines->addWidget(m_engineMenu);
    engines->addStretch();
    m_memoryMark = new QLabel(page);
    m_memoryMark->setObjectName(QStringLiteral("companionMemoryMark"));
    m_memoryMark->setToolTip(L("Mémoire du compagnon activée"));
    m_memoryMark->setAccessibleName(L("Mémoire du compagnon activée"));
    engines->addWidget(m_memoryMark);
    layout->addLayout(engines);

    m_privacy = new QLabel(L("Seuls ce dialogue et les souvenirs activés sont transmis au service choisi."), page);
    m_privacy->setObjectName(QStringLiteral("companionPrivacy"));
    m_privacy->setWordWrap(true);
    m_privacy->setFont(pixelFont(10));
    m_secondaryLabels.append(m_privacy);
    layout->addWidget(m_privacy);
    return page;
}

bool CompanionDialogueView::dark() const
{
    return TavrelAppearance::shared().dark();
}

// True while the companion is busy and the last message is still empty, that is, before the first
// text of a reply arrives. Once it has text this is false, even though busy() may still hold.
bool CompanionDialogueView::showsThinking() const
{
    const QList<CompanionMessage> &messages = m_companion.messages();
    return m_companion.busy() && !messages.isEmpty() && messages.last().text.isEmpty();
}

// Picks the compact text by priority: nothing while thinking, then the error, the latest assistant
// message with text, the notice, and the default phrase. With an assistant "A" followed by a user
// "B" and no error, it returns "A".
QString CompanionDialogueView::compactText() const
{
    if (showsThinking())
        return {};
    if (m_companion.error())
        return *m_companion.error();
    const QList<CompanionMessage> &messages = m_companion.messages();
    for (auto message = messages.crbegin(); message != messages.crend(); ++message) {
        if (message->role == QLatin1String("assistant") && !message->text.isEmpty())
            return message->text;
    }
    if (!m_companion.notice().isEmpty())
        return m_companion.notice();
    return L("Je vous écoute.");
}

// Links come from message text, so only http and https addresses are opened; a file: link, for
// example, does nothing.
void CompanionDialogueView::openLink(const QString &link)
{
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        ExternalLinks::open(url);
}

// Brings the whole view in line with the companion's current state. It depends on no record of
// what changed, so it may run at any time and repeatedly; only the closing step compares with the
// previous run.
void CompanionDialogueView::refresh()
{
    const bool expanded = m_companion.dialogueExpanded();
    const bool busy = m_companion.busy();
    // The page is chosen before the messages are shown, because showCompactText() measures the
    // label according to whether it is visible.
    m_layouts->setCurrentWidget(expanded ? m_expanded : m_compact);
    applyScheme();
    const bool isDark = dark();
    const bool animate = !m_companion.reduceMotion() && !m_companion.paused();

    // Compact layout
    const bool thinking = showsThinking();
    m_compactDots->setVisible(thinking);
    // The dots run only when they are shown and motion is allowed.
    m_compactDots->setPaused(!(thinking && animate));
    m_compactLabel->setVisible(!thinking);
    m_compactStop->setVisible(busy);
    m_replyShortcut->setEnabled(!expanded);
    // A pending frame is dropped, since the messages are brought up to date right here.
    m_replyFrame->stop();
    showMessages();

    // Expanded layout
    m_error->setVisible(bool(m_companion.error()));
    m_error->setText(m_companion.error().value_or(QString()));
    m_composer->update();
    m_composer->setDark(isDark);
    const QString label = busy ? L("Arrêter") : L("Envoyer");
    m_send->setIcon(
        TavrelIcons::icon(busy ? QStringLiteral("media-playback-stop") : QStringLiteral("go-up"), primaryText(isDark)));
    m_send->setToolTip(label);
    m_send->setAccessibleName(label);
    // While busy the button must stay usable to stop the reply; otherwise the draft needs
    // something other than spaces.
    m_send->setEnabled(busy || !m_companion.draft().trimmed().isEmpty());
    const QString engine = m_companion.dialogueEngine();
    // An identifier that matches no known engine still shows: its raw text serves as the name,
    // with the local model's symbol beside it.
    const std::optional<AIEngine> known = AIEngine::fromRawValue(engine);
    const QString symbol = known ? known->symbol() : AIEngine(AIEngine::localModel).symbol();
    m_engineSymbol->setPixmap(TavrelIcons::pixmap(symbol, QSize(12, 12), devicePixelRatioF(), secondaryText(isDark)));
    m_engineMenu->setText(known ? known->name() : engine);
    // The engine cannot be changed while a reply is under way.
    m_engineMenu->setEnabled(!busy);
    m_memoryMark->setVisible(m_companion.memoryEnabled());
    m_memoryMark->setPixmap(
        TavrelIcons::pixmap(QStringLiteral("tavrel-brain"), QSize(13, 13), devicePixelRatioF(), secondaryText(isDark)));
    // The note speaks of data sent to a service, so it is hidden for the local model.
    m_privacy->setVisible(engine != AIEngine(AIEngine::localModel).rawValue());

    // Closing: the fade runs while the controller waits to remove the panel.
    const bool showing = m_companion.bubbleShowing();
    // Acts on the change from showing to not showing. m_closing is set first, so that further
    // refreshes during the fade do not start it again and the entry's end handler leaves the
    // effect in place.
    if (m_wasShowing && !showing && !m_closing) {
        m_closing = true;
        fade(false);
    }
    m_wasShowing = showing;
    // The tail is set before applyRegion(), which reads the balloon's region and shape.
    m_balloon->setTail(m_companion.tailEdge(), m_companion.tailAnchor());
    applyRegion();
}

// Updates the current page alone. The other may fall behind while a reply streams, and catches up
// when refresh() switches to it and calls this again.
void CompanionDialogueView::showMessages()
{
    if (m_companion.dialogueExpanded())
        syncMessages();
    else
        showCompactText();
}

void CompanionDialogueView::showCompactText()
{
    // The label is hidden while thinking, so its text is left as it is.
    if (showsThinking())
        return;
    // The label's own width once laid out; the compact panel's before.
    const int width = m_compactLabel->isVisible() ? m_compactLabel->contentsRect().width() - 4 : 230;
    // Very narrow labels are laid out as if 40 wide: a contents width of 30 gives 26, raised to
    // 40.
    m_compactLabel->setText(threeLines(compactText(), m_compactLabel->font(), std::max(40, width)));
}

// Matches the rows to the messages in three steps: drop rows of the old colour scheme, reconcile
// rows by message id, then set the text where it differs. Rows that stay are reused, so a
// streaming reply does not rebuild the conversation.
void CompanionDialogueView::syncMessages()
{
    const bool isDark = dark();
    if (m_rowsDark != isDark) {
        // Row backings, labels and links take their colours when made, so a change of scheme
        // discards every row and the steps below make them anew.
        for (const ShownMessage &shown : std::as_const(m_rows))
            delete shown.row;
        m_rows.clear();
        m_rowsDark = isDark;
    }
    const QList<CompanionMessage> &messages = m_companion.messages();
    m_emptyList->setVisible(messages.isEmpty());
    // Holds pointers into the message list, for use within this call only. Messages without text
    // get no row; the dots stand for a reply still empty.
    QList<const CompanionMessage *> wanted;
    for (const CompanionMessage &message : messages) {
        if (!message.text.isEmpty())
            wanted.append(&message);
    }
    // The rows match only if the ids agree in number and order; text is compared separately
    // further down.
    bool sameRows = wanted.size() == m_rows.size();
    for (qsizetype index = 0; sameRows && index < wanted.size(); ++index)
        sameRows = wanted.at(index)->id == m_rows.at(index).id;
    if (!sameRows) {
        // Old rows are set aside by id, then taken back in the wanted order. With rows A, B and
        // messages B, C, row B is reused, C is made, and A is left over and deleted.
        QHash<QUuid, ShownMessage> kept;
        for (const ShownMessage &shown : std::as_const(m_rows)) {
            // Leaves the layout but not its parent, so the row can be added again at its new
            // place.
            m_rowsLayout->removeWidget(shown.row);
            kept.insert(shown.id, shown);
        }
        m_rows.clear();
        for (const CompanionMessage *message : std::as_const(wanted)) {
            // For an unknown id this gives an entry without a row, which is then filled in.
            ShownMessage shown = kept.take(message->id);
            if (!shown.row) {
                shown.id = message->id;
                // The new row has no text yet: its remembered text is empty and the message's is
                // not, so the loop below fills it.
                shown.row = makeRow(*message, &shown.text);
            }
            m_rowsLayout->addWidget(shown.row);
            m_rows.append(shown);
        }
        for (const ShownMessage &gone : std::as_const(kept))
            delete gone.row;
    }
    // Only a row whose text changed is made again: while a reply streams,
    // that is the reply's alone.
    for (qsizetype index = 0; index < wanted.size(); ++index) {
        ShownMessage &shown = m_rows[index];
        const QString &text = wanted.at(index)->text;
        if (shown.shown == text)
            continue;
        // Remembered in its source form, so the next call can compare without asking the text
        // widget.
        shown.shown = text;
        shown.text->setMarkdown(text, linkColour(isDark));
    }
    m_listDots->setVisible(showsThinking());
    m_listDots->setPaused(m_companion.reduceMotion() || m_companion.paused());
}

// Makes a row owned by the message list and hands its body back through `text`. The body is left
// empty for syncMessages() to fill, so new and changed messages take the same path.
QWidget *CompanionDialogueView::makeRow(const CompanionMessage &message, CompanionMessageText **text)
{
    const bool isDark = dark();
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, secondaryText(isDark));
    QPalette primary = palette();
    primary.setColor(QPalette::WindowText, primaryText(isDark));
    primary.setColor(QPalette::Text, primaryText(isDark));
    primary.setColor(QPalette::Link, linkColour(isDark));
    const bool user = message.role == QLatin1String("user");
    auto *row = new Row(user, isDark, m_list);
    row->setObjectName(QStringLiteral("companionMessage"));
    auto *rowLayout = new QVBoxLayout(row);
    rowLayout->setSpacing(4);
    // The user's own messages are padded to sit inside the backing that Row paints; the others
    // have no backing and use the full width.
    rowLayout->setContentsMargins(user ? 10 : 0, user ? 10 : 0, user ? 10 : 0, user ? 10 : 0);
    const std::optional<AIEngine> engine = AIEngine::fromRawValue(message.engine);
    // As in the engine menu, an engine that is not recognised appears under its raw identifier.
    auto *label =
        new QLabel(user ? L("Vous") : QStringLiteral("Tavrel · ") + (engine ? engine->name() : message.engine), row);
    label->setObjectName(QStringLiteral("companionMessageLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(pixelFont(10));
    label->setPalette(secondary);
    rowLayout->addWidget(label);
    auto *body = new CompanionMessageText(row);
    body->setObjectName(QStringLiteral("companionMessageText"));
    body->setFont(pixelFont(13));
    body->setPalette(primary);
    connect(body, &CompanionMessageText::linkActivated, this, &CompanionDialogueView::openLink);
    rowLayout->addWidget(body);
    *text = body;
    return row;
}

void CompanionDialogueView::applyScheme()
{
    // refresh() calls this at every change, so an unchanged scheme returns at once instead of
    // resetting palettes, icons and the style sheet. Message rows are recoloured by
    // syncMessages(), the send button and the engine and memory symbols by refresh().
    const bool isDark = dark();
    if (m_schemeDark == isDark)
        return;
    m_schemeDark = isDark;
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, secondaryText(isDark));
    secondary.setColor(QPalette::ButtonText, secondaryText(isDark));
    for (QLabel *label : std::as_const(m_secondaryLabels))
        label->setPalette(secondary);
    QPalette primary = palette();
    primary.setColor(QPalette::WindowText, primaryText(isDark));
    primary.setColor(QPalette::ButtonText, primaryText(isDark));
    m_compactLabel->setPalette(primary);
    m_reply->setPalette(primary);
    m_compactStop->setPalette(secondary);
    m_engineMenu->setPalette(secondary);
    m_listDots->setPalette(secondary);
    for (QToolButton *button : std::as_const(m_closeButtons))
        button->setIcon(TavrelIcons::icon(QStringLiteral("window-close"), secondaryText(isDark)));
    m_collapse->setIcon(TavrelIcons::icon(QStringLiteral("go-down"), secondaryText(isDark)));
    QColor backing = primaryText(isDark);
    backing.setAlphaF(0.06f);
    // The selector names the frame, so its children do not get the backing. The colour carries its
    // alpha in the first two digits: the light scheme gives #0f1c1e1f.
    m_composerFrame->setStyleSheet(QStringLiteral("#companionComposerFrame { background: %1; border-radius: 15px; }")
                                       .arg(backing.name(QColor::HexArgb)));
}

// The balloon reports its card in its own coordinates; adding its position gives the view's.
QRectF CompanionDialogueView::card() const
{
    return m_balloon->card().translated(m_balloon->pos());
}

// The shape counts from the card's top-left corner, which is added here. For a card of 300 by 200
// at (20, 20) with the tail at the middle of the bottom edge, (150, 204) becomes (170, 224).
QPointF CompanionDialogueView::tailCentre() const
{
    const QRectF box = card();
    return box.topLeft() +
           CompanionBubbleShape::tailCentre(m_companion.tailEdge(), m_companion.tailAnchor(), box.size());
}

QRegion CompanionDialogueView::balloonRegion() const
{
    return m_balloon->region().translated(m_balloon->pos());
}

void CompanionDialogueView::applyRegion()
{
    // The pointer passes through the shadow and margins; without a
    // compositor the panel is cut to the balloon, less its soft rim.
    if (window() == this)
        return;
    if (DesktopPresence *desktop = m_companion.desktop()) {
        // Regions are handed over in window coordinates: the view's place in its window plus the
        // balloon's place in the view.
        const QPoint offset = mapTo(window(), QPoint(0, 0)) + m_balloon->pos();
        desktop->setInputRegion(window(), m_balloon->region().translated(offset));
        desktop->setShape(window(), m_balloon->shape().translated(offset));
    }
}

void CompanionDialogueView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The regions depend on the balloon's size, so they are sent again after a resize.
    applyRegion();
}

void CompanionDialogueView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The entry plays at the first showing only. The panel hides and shows itself again around a
    // modal dialog, and must not replay it then.
    if (m_entered)
        return;
    m_entered = true;
    fade(true);
}

bool CompanionDialogueView::animating() const
{
    return m_fade && m_fade->state() == QAbstractAnimation::Running;
}

// Without the motion effect the balloon is at rest, at scale 1. fade() starts a closing from this
// value and from balloonOffset(), so one that interrupts the entry does not jump.
double CompanionDialogueView::balloonScale() const
{
    return m_motion ? m_motion->scale() : 1.0;
}

double CompanionDialogueView::balloonOffset() const
{
    return m_motion ? m_motion->offset() : 0.0;
}

// Plays the entry or the closing by driving the window's opacity and the balloon's motion effect
// from one progress value between 0 and 1. Both start where the panel stands when closing, and at
// fixed values when entering.
void CompanionDialogueView::fade(bool in)
{
    QWidget *panel = window();
    // Two fades must not drive the same opacity and effect, so the earlier one is stopped first.
    if (m_fade)
        m_fade->stop();
    // With reduced motion, or when the view is itself the window, the final state is set at once
    // and no animation is made.
    if (m_companion.reduceMotion() || panel == this) {
        m_balloon->setGraphicsEffect(nullptr);
        panel->setWindowOpacity(in ? 1.0 : 0.0);
        return;
    }
    // Entering, the balloon fades in, grows from 0.96 and rises 8 points;
    // closing, it fades out, shrinks to 0.985 and sinks 4 points.
    const double opacity = in ? 0.0 : panel->windowOpacity();
    const double fromScale = in ? 0.96 : balloonScale();
    // A closing that interrupts the entry at scale 0.97 and offset 6 moves from there to 0.985 and
    // 4.
    const double toScale = in ? 1.0 : 0.985;
    const double fromOffset = in ? 8.0 : balloonOffset();
    const double toOffset = in ? 0.0 : 4.0;
    // An effect left by an interrupted entry is reused. The balloon takes ownership of the one it
    // is given.
    if (!m_motion) {
        m_motion = new Motion(m_balloon);
        m_balloon->setGraphicsEffect(m_motion);
    }
    // Sets the starting pose before the animation runs, so the balloon is not drawn at rest first.
    m_motion->set(fromScale, fromOffset);
    auto *animation = new QVariantAnimation(this);
    // The closing lasts as long as the controller's delay, so the panel is faded out by the time
    // it is removed.
    animation->setDuration(in ? 220 : TavrelCompanion::closingDelayMs);
    animation->setEasingCurve(in ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The panel is watched, not owned: if it is destroyed during the fade, the handler skips it.
    QPointer<QWidget> target(panel);
    connect(animation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant &value) {
        const double progress = value.toDouble();
        // Closing scales down from the opacity at its start: from 0.5, half-way gives 0.25.
        if (target)
            target->setWindowOpacity(in ? progress : opacity * (1 - progress));
        if (m_motion)
            m_motion->set(fromScale + (toScale - fromScale) * progress,
                          fromOffset + (toOffset - fromOffset) * progress);
    });
    if (in) {
        connect(animation, &QVariantAnimation::finished, this, [this] {
            // Once closing has begun the effect belongs to that fade, and removing it would make
            // the balloon jump to full size.
            if (m_closing)
                return;
            m_balloon->setGraphicsEffect(nullptr);
        });
    }
    m_fade = animation;
    // The animation deletes itself when it ends or is stopped by a later fade.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
