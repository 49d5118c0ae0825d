#pragma once

#include "TavrelWidgets/WidgetFamily.h"
#include "TavrelWidgets/ZefraTimeline.h"

#include <QTimer>
#include <QWidget>

// One desktop widget: a frameless window below the others, without a
// taskbar entry, that shows its timeline's entries in turn and builds a new
// timeline when the reload date passes or the application asks for it
// (ReloadTimelines on the session bus).
class ZefraWidgetWindow : public QWidget {
    Q_OBJECT
public:
    enum class Kind { activity, quick };
    static constexpr const char *activityKind = "app.zefra.activity";
    static constexpr const char *quickKind = "app.zefra.quick";

    ZefraWidgetWindow(Kind kind, WidgetFamily family, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    const ZefraTimelineEntry &entry() const { return m_entry; }

public Q_SLOTS:
    // Reads the snapshot again and starts a new timeline.
    void reloadTimeline();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void present(const ZefraTimelineEntry &entry);
    void listenForReloads();

    Kind m_kind;
    WidgetFamily m_family;
    ZefraTimelineEntry m_entry;
    QWidget *m_content = nullptr;
    QTimer m_nextEntry;
    QTimer m_reload;
    ZefraTimeline::Timeline m_timeline;
};
