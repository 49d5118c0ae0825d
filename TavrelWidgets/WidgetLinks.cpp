#include "TavrelWidgets/WidgetLinks.h"

#include <QDesktopServices>

namespace WidgetLinks {

void open(ZefraWidgetRoute route)
{
    QDesktopServices::openUrl(ZefraWidgetRoutes::url(route));
}

} // namespace WidgetLinks
