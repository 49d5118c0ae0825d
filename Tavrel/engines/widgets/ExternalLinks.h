#pragma once

#include <QUrl>

#include <functional>

// Opens web pages (key creation, privacy pages, terms) in the user's browser.
// Tests replace the opener so that no browser starts.
namespace ExternalLinks {

using Opener = std::function<void(const QUrl &)>;

void open(const QUrl &url);
// An empty opener restores the browser.
void setOpener(Opener opener);

} // namespace ExternalLinks
