/*
 * Hosts whatever a factory makes inside a surface, and has build() make it again at each language
 * revision. The constructor calls build() last, because it uses both the surface and the pointer
 * view. Closing goes the other way: zefraDismiss() climbs from a widget to its nearest host, whose
 * dismiss() runs the close action.
 */
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/shell/widgets/PointerSurfaceView.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QVBoxLayout>

ZefraHostedContent::ZefraHostedContent(ContentFactory content, std::function<void()> close, QWidget *parent)
    : QWidget(parent), m_factory(std::move(content)), m_close(std::move(close))
{
    setObjectName(QStringLiteral("ZefraHostedContent"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_surface = new TavrelSurface(this, TavrelSurface::Cards::withTheFirst);
    layout->addWidget(m_surface);
    m_pointer = zefraPointerEffect(this);
    connect(&WindowLocale::shared(), &WindowLocale::revisionChanged, this, &ZefraHostedContent::build);
    build();
}

QWidget *ZefraHostedContent::content() const
{
    return m_surface->content();
}

void ZefraHostedContent::build()
{
    setLocale(AppLanguage::locale());
    QWidget *content = m_factory ? m_factory() : nullptr;
    // With no factory, or one that returns null, a blank widget stands in, so the locale call
    // below has an object.
    if (!content)
        content = new QWidget;
    content->setLocale(AppLanguage::locale());
    // The surface deletes the previous content later, so that content may itself trigger the
    // rebuild.
    m_surface->setContent(content);
    m_pointer->raise();
}

void ZefraHostedContent::dismiss()
{
    if (m_close)
        m_close();
}

ZefraHostedContent *ZefraHostedContent::of(const QWidget *widget)
{
    for (QWidget *w = const_cast<QWidget *>(widget); w; w = w->parentWidget())
        if (auto *hosted = qobject_cast<ZefraHostedContent *>(w))
            return hosted;
    return nullptr;
}

void zefraDismiss(const QWidget *widget)
{
    if (ZefraHostedContent *hosted = ZefraHostedContent::of(widget))
        hosted->dismiss();
}
