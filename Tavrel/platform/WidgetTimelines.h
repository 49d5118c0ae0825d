#pragma once

#include <memory>

// Asks every open desktop widget to read the activity snapshot again. The
// Linux form is one session-bus signal, ReloadTimelines on the path
// "/app/zefra/widgets" and the interface "app.zefra.widgets", which every
// window of tavrel-widgets listens to; without a session bus nothing
// happens. Never blocks and never fails.
class WidgetTimelines {
public:
    static constexpr const char *path = "/app/zefra/widgets";
    static constexpr const char *interface = "app.zefra.widgets";
    static constexpr const char *signal = "ReloadTimelines";

    virtual ~WidgetTimelines();
    virtual void reloadAll() = 0;

    // The process-wide one: the session-bus signal unless replaced.
    static WidgetTimelines &current();
    static void setCurrent(std::shared_ptr<WidgetTimelines> timelines);
};

// Emits the signal on the session bus.
class DBusWidgetTimelines : public WidgetTimelines {
public:
    void reloadAll() override;
};

// Counts the requests, for tests.
class RecordingWidgetTimelines : public WidgetTimelines {
public:
    void reloadAll() override { ++reloads; }
    int reloads = 0;
};
