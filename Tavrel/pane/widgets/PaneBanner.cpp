#include "Tavrel/pane/widgets/PaneBanner.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace {

// Its text wrapped and selectable. A label would lay its text out at widths
// of its own choosing (a pleasant width, its half and its quarter, the
// narrowest and the widest) before the row gives it one; the row gives it
// all it has left whatever it asks, so it asks for no width, and its text is
// laid out at the width it gets.
class BannerText : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override { return {0, fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

} // namespace

PaneBanner::PaneBanner(AssistantStore &store, Kind kind, QWidget *parent)
    : QWidget(parent), m_store(store), m_kind(kind)
{
    setObjectName(kind == Kind::error ? QStringLiteral("errorBanner") : QStringLiteral("infoBanner"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(30, 8, 30, 8);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignTop);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new BannerText(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_text, 1, Qt::AlignTop);
    m_close = new QToolButton(this);
    m_close->setAutoRaise(true);
    m_close->setIconSize(QSize(12, 12));
    m_close->setToolTip(L("Fermer"));
    m_close->setAccessibleName(L("Fermer"));
    PaneSymbols::mark(m_close, QStringLiteral("xmark"));
    layout->addWidget(m_close, 0, Qt::AlignTop);
    QFont caption = font();
    caption.setPixelSize(12);
    setFont(caption);

    connect(m_close, &QToolButton::clicked, this, [this] {
        m_store.setErrorMessage(std::nullopt);
        m_store.setInfoMessage(std::nullopt);
    });
    connect(&store, kind == Kind::error ? &AssistantStore::errorMessageChanged : &AssistantStore::infoMessageChanged,
            this, &PaneBanner::refresh);
    refresh();
}

QString PaneBanner::symbol() const
{
    return m_kind == Kind::error ? QStringLiteral("exclamationmark.triangle") : QStringLiteral("info.circle");
}

QColor PaneBanner::color() const
{
    if (m_kind == Kind::error)
        return QColor(0xff, 0x95, 0x00);
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    return secondary;
}

void PaneBanner::refresh()
{
    const std::optional<QString> message = m_kind == Kind::error ? m_store.errorMessage() : m_store.infoMessage();
    m_text->setText(message.value_or(QString()));
    const QColor tint = color();
    QPalette colours = m_text->palette();
    colours.setColor(QPalette::WindowText, tint);
    m_text->setPalette(colours);
    if (!message)
        return;
    m_icon->setPixmap(PaneSymbols::pixmap(symbol(), 13, devicePixelRatioF(), tint));
    m_close->setIcon(PaneSymbols::icon(QStringLiteral("xmark"), tint));
}
