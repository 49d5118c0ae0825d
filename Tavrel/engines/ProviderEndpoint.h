#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QString>
#include <QUrl>

// Where each hosted provider's API lives. The public HTTPS host by default;
// TAVREL_<ENGINE>_BASE_URL overrides it (https, or http on a loopback host).
namespace ProviderEndpoint {

QUrl defaultBaseUrl(AIEngine engine);
// The override when it is acceptable, the default otherwise.
QUrl baseUrl(AIEngine engine);
// `path` (starting with "/") appended to the base address's own path.
QUrl url(AIEngine engine, const QString &path);
// An https address, or an http one whose host is a loopback address.
bool acceptableBaseUrl(const QUrl &url);

} // namespace ProviderEndpoint
