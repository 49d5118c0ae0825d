// map_wait TITLE [TIMEOUT_S]: the moment a window is mapped, as the X server
// tells it, and the CPU its process had used by then.
//
// Prints "ready" once it listens, then, when a top-level window named TITLE
// is mapped (MapNotify on the root window), one line:
//   <wall clock ms> <pid> <CPU ms> <CPU ms in ticks>
// The pid is the one the window names (_NET_WM_PID). The CPU is that
// process's user and system time, every thread counted, those ended too:
// first from its CPU clock (to the microsecond), then from /proc/<pid>/stat
// (clock ticks), read at once. Exits 1 if no such window is mapped within
// TIMEOUT_S seconds (default 60).
//
// Polling for the window instead sees it some time after its map, and counts
// the first paint and whatever the process does after the map; a program
// that does more after its map looks slower than it is. Top-level windows
// only: under a reparenting window manager the map is the frame's.
#include <xcb/xcb.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int is_named(xcb_connection_t *c, xcb_window_t w, const char *title)
{
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), NULL);
    if (!r)
        return 0;
    int n = xcb_get_property_value_length(r);
    int same = n == (int)strlen(title) && memcmp(xcb_get_property_value(r), title, (size_t)n) == 0;
    free(r);
    return same;
}

static pid_t window_pid(xcb_connection_t *c, xcb_window_t w, xcb_atom_t pid_atom)
{
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), NULL);
    pid_t pid = 0;
    if (r && xcb_get_property_value_length(r) == 4)
        pid = static_cast<pid_t>(*static_cast<uint32_t *>(xcb_get_property_value(r)));
    free(r);
    return pid;
}

static double clock_cpu_ms(pid_t pid)
{
    clockid_t clock;
    struct timespec t;
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return -1;
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static long stat_cpu_ms(pid_t pid)
{
    char path[64], line[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    char *p = strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (long)((utime + stime) * 1000 / (unsigned long)sysconf(_SC_CLK_TCK));
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s TITLE [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const char *title = argv[1];
    int timeout_ms = (argc > 2 ? atoi(argv[2]) : 60) * 1000;
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "map_wait: no X display\n");
        return 2;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t listening = xcb_change_window_attributes_checked(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), NULL);
    xcb_atom_t pid_atom = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(atom);
    // Listening for sure before saying so: the caller starts the program then.
    xcb_generic_error_t *error = xcb_request_check(c, listening);
    if (error) {
        free(error);
        return 2;
    }
    printf("ready\n");
    fflush(stdout);

    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long long end_ms = (long long)deadline.tv_sec * 1000 + deadline.tv_nsec / 1000000 + timeout_ms;
    struct pollfd x = {.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
    for (;;) {
        xcb_generic_event_t *e;
        while ((e = xcb_poll_for_event(c))) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                xcb_window_t w = ((xcb_map_notify_event_t *)e)->window;
                struct timespec at;
                clock_gettime(CLOCK_REALTIME, &at);
                if (is_named(c, w, title)) {
                    pid_t pid = window_pid(c, w, pid_atom);
                    double cpu = clock_cpu_ms(pid);
                    long ticks = stat_cpu_ms(pid);
                    printf("%lld %d %.1f %ld\n", (long long)at.tv_sec * 1000 + at.tv_nsec / 1000000, (int)pid, cpu,
                           ticks);
                    fflush(stdout);
                    free(e);
                    xcb_disconnect(c);
                    return 0;
                }
            }
            free(e);
        }
        if (xcb_connection_has_error(c))
            return 1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = end_ms - ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
        if (left <= 0 || poll(&x, 1, (int)left) < 0)
            return 1;
    }
}
