#pragma once

#include "Tavrel/computer/ComputerToolResult.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>

class ComputerTools;

// The application and web actions of a run: "listApps" lists installed
// applications, "openApp" starts one from its desktop entry (never through
// a shell) and makes it the target of the interface actions, "openURL"
// hands an http or https address to the default browser.
namespace ApplicationActions {

// Installs the three actions in the executor; idempotent.
void install();

QCoro::Task<ComputerToolResult> listApps(ComputerTools &tools, QJsonObject args, QString provider);
QCoro::Task<ComputerToolResult> openApp(ComputerTools &tools, QJsonObject args, QString provider);
QCoro::Task<ComputerToolResult> openURL(ComputerTools &tools, QJsonObject args, QString provider);

// Opens a web address in the user's browser; false when it could not.
using UrlOpener = std::function<bool(const QUrl &)>;
// Tests put a recorder in place of the desktop's browser (empty restores it).
void setUrlOpenerForTesting(UrlOpener opener);

// The rule target of an address: lower-case scheme and host, then the
// explicit port or the scheme's default ("https://example.org:443").
QString ruleTarget(const QUrl &url);
// The host of an address as it was written (letter case kept), without
// user information or port; empty when it has none.
QString writtenHost(const QString &address);

} // namespace ApplicationActions
