#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class PointerSurfaceView;
class TavrelSurface;

// The root of a managed window's content. It builds the content from its
// factory, and builds it again, fresh, whenever the interface language
// changes; it lays the shared surface and the pointer trail around it, sets
// the interface locale, and lets the content close its own window through
// zefraDismiss().
class ZefraHostedContent : public QWidget {
    Q_OBJECT
public:
    using ContentFactory = std::function<QWidget *()>;

    ZefraHostedContent(ContentFactory content, std::function<void()> close, QWidget *parent = nullptr);

    QWidget *content() const;
    TavrelSurface *surface() const { return m_surface; }
    PointerSurfaceView *pointerSurface() const { return m_pointer; }
    // Runs the close action (closes the hosting window).
    void dismiss();

    // The hosted content `widget` belongs to, if any.
    static ZefraHostedContent *of(const QWidget *widget);

private:
    void build();

    ContentFactory m_factory;
    std::function<void()> m_close;
    TavrelSurface *m_surface = nullptr;
    PointerSurfaceView *m_pointer = nullptr;
};

// Closes the managed window that shows `widget`; does nothing for a widget
// outside a managed window.
void zefraDismiss(const QWidget *widget);
