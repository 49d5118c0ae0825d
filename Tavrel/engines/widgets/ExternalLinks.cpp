#include "Tavrel/engines/widgets/ExternalLinks.h"

#include <QDesktopServices>

namespace ExternalLinks {

namespace {
Opener &opener()
{
    static Opener slot;
    return slot;
}
} // namespace

void open(const QUrl &url)
{
    // Only web pages: a link must never start a program or open a local file.
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return;
    if (opener())
        opener()(url);
    else
        QDesktopServices::openUrl(url);
}

void setOpener(Opener replacement)
{
    opener() = std::move(replacement);
}

} // namespace ExternalLinks
