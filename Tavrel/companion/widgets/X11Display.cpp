/*
 * Reads from the X server and gathers the sending of requests. cardinals() and eventMask() wait
 * for the server's answer, and a failed read comes back as an empty list or nothing. flush() and
 * release() share held and unsent, so flushes asked for during a hold become one at its end.
 */
#include "Tavrel/companion/widgets/X11Display.h"

#include <X11/Xlib.h>

#include <cstdlib>

unsigned long X11Display::atom(const char *name) const
{
    return XInternAtom(display, name, False);
}

QList<unsigned long> X11Display::cardinals(unsigned long window, const char *property, unsigned long type) const
{
    QList<unsigned long> values;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so at most 4096 items are read.
    if (XGetWindowProperty(display, window, atom(property), 0, 4096, False, type, &actualType, &format, &count,
                           &remaining, &data) == Success &&
        data && format == 32) {
        const auto *items = reinterpret_cast<const unsigned long *>(data);
        // Xlib hands 32-bit items over as sign-extended longs.
        for (unsigned long index = 0; index < count; ++index)
            values.append(items[index] & 0xFFFFFFFFul);
    }
    if (data)
        XFree(data);
    return values;
}

std::optional<quint32> X11Display::eventMask(quint32 window) const
{
    const xcb_get_window_attributes_cookie_t cookie = xcb_get_window_attributes(connection, window);
    xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
    if (!reply)
        return std::nullopt;
    const quint32 mask = reply->your_event_mask;
    std::free(reply);
    return mask;
}

void X11Display::flush() const
{
    if (held > 0)
        unsent = true;
    else
        xcb_flush(connection);
}

void X11Display::release() const
{
    // After two holds and a flush, the first release() takes held from 2 to 1 and sends nothing;
    // the second reaches 0 and sends.
    if (held == 0 || --held > 0)
        return;
    if (unsent)
        xcb_flush(connection);
    unsent = false;
}
