#pragma once

// Where the statistics benchmarks draw: offscreen unless QT_QPA_PLATFORM
// names a platform (xcb under Xvfb measures a real window). On an X display
// without a session bus, the process's first label makes Qt's accessibility
// bridge connect to the session bus, and libdbus then launches a bus of its
// own for the display (a few hundred milliseconds of waiting that a desktop
// session, which has its bus, never pays): the benchmark starts a private
// bus instead, gone with this object. Made before the application.
class UsageBenchScreen {
public:
    UsageBenchScreen();
    ~UsageBenchScreen();
    UsageBenchScreen(const UsageBenchScreen &) = delete;
    UsageBenchScreen &operator=(const UsageBenchScreen &) = delete;

private:
    long long m_busPid = 0;
};
