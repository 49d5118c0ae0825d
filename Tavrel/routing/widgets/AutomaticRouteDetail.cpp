/*
 * Builds the button that explains an automatic choice and the popover it opens. The button keeps
 * its own copy of the message and creates a new popover from it at each opening, so a message set
 * meanwhile shows at the next one. The popover fills its labels once, places itself near the
 * button and deletes itself on closing, which also empties the button's guarded pointer.
 */
#include "Tavrel/routing/widgets/AutomaticRouteDetail.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // With the format fixed to plain text, markup in a routing reason appears as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setText(text);
    return label;
}

} // namespace

AutomaticRoutePopover::AutomaticRoutePopover(const ChatMessage &message, QWidget *parent) : QFrame(parent, Qt::Popup)
{
    setObjectName(QStringLiteral("automaticRoutePopover"));
    setAttribute(Qt::WA_DeleteOnClose);
    // A click on the button that opened it only closes it, so the button toggles.
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(320);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(10);
    QFont callout = font();
    callout.setPixelSize(13);
    setFont(callout);

    QLabel *title = plainLabel(L("Choix automatique"), this);
    QFont headline = callout;
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    layout->addWidget(title);
    layout->addWidget(plainLabel(message.routingReason.value_or(QString()), this));
    if (message.reasoningEffort) {
        QLabel *effort = plainLabel(
            L("Raisonnement") + QStringLiteral(" · ") + CodexModelCatalog::effortName(*message.reasoningEffort), this);
        effort->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(effort);
    }
}

QStringList AutomaticRoutePopover::lines() const
{
    QStringList texts;
    // Children come in order of creation, which the constructor keeps the same as the layout
    // order.
    for (const QLabel *label : findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
        texts.append(label->text());
    return texts;
}

void AutomaticRoutePopover::popUp(QWidget *owner, const QRect &anchor)
{
    // The size must be settled before the first show, as the placement below uses width() and
    // height().
    adjustSize();
    // Centred under the anchor: for one 28 pixels wide its centre is x 13, so a popover of 320
    // starts at 13 - 160 = -147 in the owner's coordinates.
    QPoint position = owner->mapToGlobal(QPoint(anchor.center().x() - width() / 2, anchor.bottom() + 6));
    if (const QScreen *screen = owner->screen()) {
        const QRect area = screen->availableGeometry();
        // On a screen narrower than the popover the upper bound would fall below the lower one;
        // qMax() prevents that and the left edge wins.
        position.setX(qBound(area.left(), position.x(), qMax(area.left(), area.right() - width())));
        // Too low for the screen: it goes above the anchor with the same gap of 6 pixels.
        if (position.y() + height() > area.bottom())
            position.setY(owner->mapToGlobal(anchor.topLeft()).y() - height() - 6);
    }
    move(position);
    show();
}

AutomaticRouteDetail::AutomaticRouteDetail(ChatMessage message, QWidget *parent)
    : QToolButton(parent), m_message(std::move(message))
{
    setObjectName(QStringLiteral("automaticRouteDetail"));
    setAutoRaise(true);
    setIcon(PaneSymbols::secondaryIcon(QStringLiteral("info.circle")));
    PaneSymbols::mark(this, QStringLiteral("info.circle"));
    setIconSize(QSize(14, 14));
    tavrelFollowTouch(this, [this](bool) { setMinimumSize(tavrelTouchTarget(this)); });
    setToolTip(helpText());
    setAccessibleName(helpText());
    setCursor(Qt::PointingHandCursor);
    connect(this, &QToolButton::clicked, this, &AutomaticRouteDetail::toggle);
}

QString AutomaticRouteDetail::helpText()
{
    return L("Pourquoi ce modèle ?");
}

void AutomaticRouteDetail::toggle()
{
    if (shown()) {
        m_popover->close();
        return;
    }
    m_popover = new AutomaticRoutePopover(m_message, this);
    m_popover->popUp(this, rect());
}
