/*
 * Draws an agent as a clickable row: engine mark, name, subtitle and a chevron at the trailing
 * edge. The constructor fills child widgets from the AgentConfig and keeps its identifier, while
 * paintEvent() adds the highlight and the chevron around them. The enter and leave handlers feed
 * the highlight through m_hovered.
 */
#include "Tavrel/agents/widgets/AgentRow.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Localization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

constexpr int chevronWidth = 12;

} // namespace

AgentRow::AgentRow(const AgentConfig &agent, QWidget *parent) : QAbstractButton(parent), m_id(agent.id)
{
    setObjectName(QStringLiteral("agentRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);

    auto *layout = new QHBoxLayout(this);
    // The right margin of 6 + 12 + 6 = 24 pixels keeps the texts clear of the chevron, which has
    // no widget and is painted by paintEvent(). Both places must use the same numbers.
    layout->setContentsMargins(6, 6, 6 + chevronWidth + 6, 6);
    layout->setSpacing(10);
    m_mark = new EngineMark(agent.orchestrator ? QStringLiteral("orchestrator") : agent.engine, EngineMark::defaultSize,
                            this);
    // The children let mouse events through, so a click anywhere on them reaches the button.
    m_mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_mark, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = WindowText::label(agent.name, WindowText::Style::body, this);
    m_name->setObjectName(QStringLiteral("agentRowName"));
    m_name->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(m_name);
    m_subtitle = WindowText::label(subtitle(agent), WindowText::Style::caption, this);
    m_subtitle->setObjectName(QStringLiteral("agentRowSubtitle"));
    m_subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    WindowText::secondary(m_subtitle);
    texts->addWidget(m_subtitle);
    layout->addLayout(texts, 1);

    // The visible texts are separate labels and the button's own text stays unset, so assistive
    // tools are given them explicitly.
    setAccessibleName(agent.name);
    setAccessibleDescription(subtitle(agent));
}

// The orchestrator role hides the engine. An identifier that names no engine is shown as it is
// rather than leaving the line blank.
QString AgentRow::subtitle(const AgentConfig &agent)
{
    if (agent.orchestrator)
        return L("Orchestrateur");
    if (const std::optional<AIEngine> engine = AIEngine::fromRawValue(agent.engine))
        return engine->name();
    return agent.engine;
}

QString AgentRow::subtitleText() const
{
    return m_subtitle->text();
}

QSize AgentRow::sizeHint() const
{
    return layout()->sizeHint();
}

void AgentRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_hovered || isDown() || hasFocus()) {
        QColor veil = palette().color(QPalette::Text);
        // Pressing doubles the opacity of the hover and focus highlight, and wins when several
        // states hold at once.
        veil.setAlphaF(isDown() ? 0.12 : 0.06);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(path, veil);
    }
    // The chevron, in a fainter colour than the secondary texts.
    QColor tertiary = palette().color(QPalette::PlaceholderText);
    tertiary.setAlphaF(tertiary.alphaF() * 0.7);
    QPen pen(tertiary, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // Centres the 5-pixel-wide chevron in its 12-pixel strip, hence 3.5. In a row 200 wide and 44
    // high it runs from (185.5, 17) through (190.5, 22) to (185.5, 27).
    const double x = width() - 6 - chevronWidth + 3.5;
    const double y = height() / 2.0;
    const QPointF points[] = {{x, y - 5}, {x + 5, y}, {x, y + 5}};
    painter.drawPolyline(points, 3);
}

void AgentRow::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AgentRow::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}
