/*
 * Keeps one process-wide revision count, raised before it is signalled to listeners.
 */
#include "Tavrel/shell/WindowLocale.h"

WindowLocale &WindowLocale::shared()
{
    static WindowLocale *instance = new WindowLocale();
    return *instance;
}

void WindowLocale::advance()
{
    ++m_revision;
    Q_EMIT revisionChanged(m_revision);
}
