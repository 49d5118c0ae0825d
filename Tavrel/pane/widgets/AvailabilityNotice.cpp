/*
 * Builds the card that says the local model is unavailable and offers ways to go on. The
 * constructor lays out the fixed texts and the buttons once; refresh then fills in what depends on
 * the store, the detail sentence and the visibility of the documentation button, and runs again at
 * each availabilityChanged. Clicks go to the store, to the host view or to a link opener shared by
 * all notices. The notice holds a reference to the host view, which must outlive it.
 */
#include "Tavrel/pane/widgets/AvailabilityNotice.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Created at first use, so setOpener can run before a notice exists. While it is empty, the
// desktop opens the link.
AvailabilityNotice::Opener &opener()
{
    static AvailabilityNotice::Opener current;
    return current;
}

const QColor orange(0xff, 0x95, 0x00);

// The notice's tinted card, at most 790 wide.
class TintedCard : public QWidget {
public:
    explicit TintedCard(QWidget *parent) : QWidget(parent) { setMaximumWidth(790); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A copy, since the shared colour has to stay opaque for the icon.
        QColor tint = orange;
        tint.setAlphaF(0.07f);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 14, 14);
        painter.fillPath(shape, tint);
    }
};

QPushButton *smallButton(const QString &title, QWidget *parent)
{
    auto *button = new QPushButton(title, parent);
    // Fixed in both directions, so a button keeps its natural size and the stretch at the row's
    // end takes the spare width.
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

} // namespace

AvailabilityNotice::AvailabilityNotice(MainWindowHost &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("availabilityNotice"));
    QFont caption = font();
    caption.setPixelSize(12);
    setFont(caption);
    auto *frame = new QHBoxLayout(this);
    frame->setContentsMargins(28, 8, 28, 0);
    auto *card = new TintedCard(this);
    frame->addWidget(card, 1);
    // Takes the width left over once the card has reached its maximum, which keeps the card at the
    // left.
    frame->addStretch(0);
    auto *outer = new QHBoxLayout(card);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);
    auto *icon = new QLabel(this);
    icon->setPixmap(PaneSymbols::pixmap(QStringLiteral("exclamationmark.triangle"), 14, devicePixelRatioF(), orange));
    outer->addWidget(icon, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    auto *title = new QLabel(L("Modèle local indisponible"), this);
    title->setTextFormat(Qt::PlainText);
    QFont medium = caption;
    medium.setWeight(QFont::Medium);
    title->setFont(medium);
    column->addWidget(title);
    auto *usable = new QLabel(L("Tavrel reste utilisable avec vos autres services IA."), this);
    usable->setTextFormat(Qt::PlainText);
    usable->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(usable);
    m_detail = new QLabel(this);
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setWordWrap(true);
    m_detail->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_detail);
    auto *buttons = new QHBoxLayout;
    m_documentation = smallButton(L("Documentation du serveur local"), this);
    m_refresh = smallButton(L("Actualiser"), this);
    m_connect = smallButton(L("Connecter un service"), this);
    buttons->addWidget(m_documentation);
    buttons->addWidget(m_refresh);
    buttons->addWidget(m_connect);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // The labels and buttons were created as children of the notice; joining the card's layout
    // makes them children of the card, so they are drawn over its tint.
    outer->addLayout(column, 1);

    // The opener is looked up at the click, so one set after the notice was built is used too.
    connect(m_documentation, &QPushButton::clicked, this, [] {
        // The answer of the desktop is not waited for.
        if (opener())
            opener()(documentationURL());
        else
            QDesktopServices::openUrl(documentationURL());
    });
    connect(m_refresh, &QPushButton::clicked, this, [this] { m_view.store().refreshAvailability(); });
    connect(m_connect, &QPushButton::clicked, this, [this] { m_view.showConnections(); });
    connect(&view.store(), &AssistantStore::availabilityChanged, this, &AvailabilityNotice::refresh);
    refresh();
}

QUrl AvailabilityNotice::documentationURL()
{
    return AIEngine(AIEngine::localModel).privacyURL();
}

// Replaces the opener for all notices of the process; an empty function brings the desktop's
// handling back. The leading :: reaches the function that the parameter of the same name hides.
void AvailabilityNotice::setOpener(Opener opener)
{
    ::opener() = std::move(opener);
}

void AvailabilityNotice::refresh()
{
    const AssistantStore &store = m_view.store();
    m_detail->setText(store.availabilityText());
    m_documentation->setVisible(store.availabilityCanOpenSettings());
}
