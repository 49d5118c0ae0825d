/*
 * Changes the event masks of windows while remembering what Qt selected. Structure notices and
 * exposures can be off at the same time, so m_quietMasks holds the mask to return to and
 * m_unheardExposures says whether exposures stay out of it. quiet() and hearExposures() leave
 * their requests unflushed; listen() flushes.
 */
#include "Tavrel/companion/widgets/X11EventMasks.h"

quint32 X11EventMasks::unheardExposures(quint32 window) const
{
    return m_unheardExposures.contains(window) ? quint32(XCB_EVENT_MASK_EXPOSURE) : 0;
}

void X11EventMasks::quiet(quint32 window)
{
    if (m_quietMasks.contains(window))
        return;
    const std::optional<quint32> selected = m_x.eventMask(window);
    if (!selected)
        return;
    const quint32 mask = *selected;
    if (!(mask & XCB_EVENT_MASK_STRUCTURE_NOTIFY))
        return;
    // Puts back the exposure bit taken out earlier: if exposures are heard again during the quiet,
    // listen() then restores them as well.
    m_quietMasks.insert(window, mask | unheardExposures(window));
    const quint32 quieter = mask & ~quint32(XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    xcb_change_window_attributes(m_x.connection, window, XCB_CW_EVENT_MASK, &quieter);
}

bool X11EventMasks::listen(quint32 window)
{
    const auto found = m_quietMasks.constFind(window);
    if (found == m_quietMasks.constEnd())
        return false;
    // Exposures stopped before or during the quiet stay stopped.
    const quint32 mask = *found & ~unheardExposures(window);
    m_quietMasks.erase(found);
    xcb_change_window_attributes(m_x.connection, window, XCB_CW_EVENT_MASK, &mask);
    m_x.flush();
    return true;
}

void X11EventMasks::hearExposures(quint32 window, bool hear)
{
    if (hear)
        m_unheardExposures.remove(window);
    else
        m_unheardExposures.insert(window);
    // While the structure notices go unheard, the mask comes back when they
    // are heard again.
    if (m_quietMasks.contains(window))
        return;
    const std::optional<quint32> current = m_x.eventMask(window);
    if (!current)
        return;
    const quint32 mask =
        hear ? *current | quint32(XCB_EVENT_MASK_EXPOSURE) : *current & ~quint32(XCB_EVENT_MASK_EXPOSURE);
    xcb_change_window_attributes(m_x.connection, window, XCB_CW_EVENT_MASK, &mask);
}
