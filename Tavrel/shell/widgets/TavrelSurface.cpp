#include "Tavrel/shell/widgets/TavrelSurface.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QEvent>
#include <QGroupBox>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QList<TavrelSurface::RootDecorator> &decorators()
{
    static QList<TavrelSurface::RootDecorator> list;
    return list;
}

} // namespace

void TavrelSurface::addRootDecorator(RootDecorator decorator)
{
    decorators().append(std::move(decorator));
}

QString TavrelSurface::groupBoxStyleSheet(TavrelColorScheme scheme)
{
    if (scheme != TavrelColorScheme::light)
        return {};
    const QColor card = TavrelPalette::card(scheme);
    return QStringLiteral("QGroupBox { background-color: %1; border: 1px solid rgba(0, 0, 0, 11); "
                          "border-radius: 12px; margin-top: 0px; padding: 34px 12px 12px 12px; font-weight: 600; }"
                          "QGroupBox::title { subcontrol-origin: padding; subcontrol-position: top left; "
                          "left: 12px; top: 12px; padding: 0px; }")
        .arg(card.name());
}

TavrelSurface::TavrelSurface(QWidget *parent, Cards cards) : QWidget(parent), m_cards(cards)
{
    setObjectName(QStringLiteral("TavrelSurface"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    setAutoFillBackground(true);
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &TavrelSurface::applyAppearance);
    applyAppearance();
    for (const RootDecorator &decorator : std::as_const(decorators()))
        decorator(*this);
}

void TavrelSurface::setContent(QWidget *content)
{
    if (m_content) {
        // Later, not now: the old content may be the one asking for its
        // replacement (a language picker inside it).
        m_layout->removeWidget(m_content);
        m_content->hide();
        m_content->deleteLater();
    }
    m_content = content;
    // Before it joins: its widgets then take the rules once, as they join.
    if (content && m_cards == Cards::withTheFirst && !m_cardSeen &&
        (qobject_cast<QGroupBox *>(content) || content->findChild<QGroupBox *>())) {
        m_cardSeen = true;
        applyAppearance();
    }
    if (content)
        m_layout->addWidget(content);
    Q_EMIT contentChanged(content);
}

void TavrelSurface::applyAppearance()
{
    m_scheme = TavrelAppearance::shared().scheme();
    // The style sheet first: changing it re-polishes and resets the palette.
    const QString sheet = wantsCardRules() ? groupBoxStyleSheet(m_scheme) : QString();
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    QPalette own = palette();
    own.setColor(QPalette::Window, TavrelPalette::canvas(m_scheme));
    setPalette(own);
    applyBackdrop();
    update();
}

bool TavrelSurface::wantsCardRules() const
{
    return m_cards == Cards::fromStart || m_cardSeen;
}

bool TavrelSurface::bringCardRules(QWidget *groupBox)
{
    TavrelSurface *surface = nullptr;
    for (QWidget *widget = groupBox->parentWidget(); widget && !surface; widget = widget->parentWidget())
        surface = qobject_cast<TavrelSurface *>(widget);
    if (!surface || surface->m_cardSeen || surface->m_cards == Cards::fromStart)
        return false;
    surface->m_cardSeen = true;
    if (groupBoxStyleSheet(surface->m_scheme).isEmpty())
        return false;
    surface->applyAppearance();
    // The box is in the middle of its own polish, which the new rules'
    // style skipped: it is polished under them here instead.
    groupBox->style()->polish(groupBox);
    return true;
}

void TavrelSurface::applyBackdrop()
{
    QWidget *top = window();
    if (!top || top == this)
        return;
    QPalette backdrop = top->palette();
    const QColor wanted = TavrelPalette::window(m_scheme);
    if (backdrop.color(QPalette::Window) == wanted && top->palette().isBrushSet(QPalette::Active, QPalette::Window))
        return;
    backdrop.setColor(QPalette::Window, wanted);
    top->setPalette(backdrop);
}

bool TavrelSurface::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // A surface made before its window learns the window when it joins it.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        applyBackdrop();
    return handled;
}

TavrelSurface *tavrelSurface(QWidget *content, QWidget *parent)
{
    auto *surface = new TavrelSurface(parent);
    surface->setContent(content);
    return surface;
}
