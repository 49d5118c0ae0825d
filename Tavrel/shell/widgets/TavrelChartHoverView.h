#pragma once

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <QWindow>

// Laid over (or under) a chart, it reports the pointer's position in its own
// coordinates (origin top left) on every move, left press and left drag in
// its window, or nothing when the pointer is outside its bounds. It never
// takes a click and never changes an event; events of other windows are
// ignored, so the last report stands when the pointer leaves the window.
class TavrelChartHoverView : public QWidget {
    Q_OBJECT
public:
    using Callback = std::function<void(std::optional<QPointF>)>;

    explicit TavrelChartHoverView(QWidget *parent = nullptr);
    ~TavrelChartHoverView() override;

    // The latest callback is the one called.
    void setChanged(Callback changed) { m_changed = std::move(changed); }
    bool attached() const { return m_window != nullptr; }
    void detach();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void attach();

    Callback m_changed;
    QPointer<QWindow> m_window;
};
