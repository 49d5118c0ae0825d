#include "Tavrel/pane/widgets/WelcomeView.h"

#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/TavrelMark.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The logo over its halo, both following the breathing.
class WelcomeLogo : public QWidget {
public:
    explicit WelcomeLogo(const qreal &breath, QWidget *parent) : QWidget(parent), m_breath(breath)
    {
        setFixedHeight(120);
        setMinimumWidth(200);
        setAccessibleName(QStringLiteral("Tavrel"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        const qreal scale = TavrelAppearance::shared().reduceMotion() ? 1.0 : 1.0 + 0.025 * m_breath;
        const qreal edge = 92 * scale;
        QSvgRenderer logo(TavrelMark::resourceFor(TavrelAppearance::shared().scheme()));
        if (!logo.isValid())
            return;
        QSizeF drawn = QSizeF(logo.defaultSize()).scaled(QSizeF(edge, edge), Qt::KeepAspectRatio);
        logo.render(&painter, QRectF(centre.x() - drawn.width() / 2, centre.y() - drawn.height() / 2, drawn.width(),
                                     drawn.height()));
    }

private:
    const qreal &m_breath;
};

} // namespace

WelcomeView::WelcomeView(MainView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("welcome"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 75, 0, 70);
    layout->setSpacing(30);
    layout->addStretch(1);

    m_logo = new WelcomeLogo(m_breath, this);
    layout->addWidget(m_logo);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto *greeting = new QLabel(L("Je vous écoute."), this);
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

    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(4000);
    m_animation.setEasingCurve(QEasingCurve::InOutSine);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_breath = value.toReal();
        update(m_logo->geometry().adjusted(-60, -60, 60, 60));
    });
    // Forth and back, forever.
    connect(&m_animation, &QVariantAnimation::finished, this, [this] {
        m_animation.setDirection(m_animation.direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                        : QAbstractAnimation::Forward);
        m_animation.start();
    });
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

void WelcomeView::choose(MainView &view, const QString &title)
{
    // Compared in the interface language on both sides, so every language
    // behaves alike.
    if (title == L("Un projet")) {
        view.present(MainView::Sheet::projectSheet);
        return;
    }
    view.store().setDraft(title == L("Une idée") ? L("J’ai une idée : ") : QString());
    view.focusComposer();
}

void WelcomeView::paintEvent(QPaintEvent *)
{
    // The halo: a 170-point circle blurred by 30, wider than the logo's row,
    // so it is drawn here behind it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(m_logo->geometry()).center();
    const qreal opacity = 0.07 + 0.06 * m_breath;
    QRadialGradient glow(centre, 85 + 30);
    const QColor indigo(0x58, 0x56, 0xd6);
    QColor full = indigo;
    full.setAlphaF(float(opacity));
    QColor none = indigo;
    none.setAlphaF(0);
    glow.setColorAt(0, full);
    glow.setColorAt((85.0 - 30.0) / 115.0, full);
    glow.setColorAt(1, none);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, 115, 115);
}

void WelcomeView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    followMotion();
    // The window turns the breathing on once its content is on screen.
    QTimer::singleShot(0, this, &WelcomeView::followMotion);
}

void WelcomeView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_animation.stop();
}

void WelcomeView::followMotion()
{
    const bool breathe = isVisible() && m_view.breathe() && !TavrelAppearance::shared().reduceMotion();
    if (breathe && m_animation.state() != QAbstractAnimation::Running) {
        m_animation.start();
    } else if (!breathe) {
        m_animation.stop();
        m_breath = 0;
        update();
    }
}
