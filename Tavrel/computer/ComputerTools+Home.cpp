// The two home actions: the home hub does the work, these add the mode, the
// approval of the read and the journal's authorisation word.
#include "Tavrel/computer/ComputerTools.h"

#include "Tavrel/home/HomeHub.h"
#include "Tavrel/platform/Localization.h"

QCoro::Task<ComputerToolResult> ComputerTools::homeStatus(QJsonObject, QString provider)
{
    const QString details =
        L("Les noms des actions choisies et les états Home Assistant sélectionnés seront transmis à %@.", provider);
    // Named: g++ 12 leaks a task written inside co_await in a condition.
    auto approvalTask =
        approveAction(ComputerAction::homeStatus, L("Lire les actions Maison"), details, std::nullopt, std::nullopt);
    const bool approved = co_await std::move(approvalTask);
    if (!approved)
        throw CancellationError();
    const QString status = co_await HomeHub::shared().status(m_cancellation);
    co_return ComputerToolResult{status, std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> ComputerTools::homeAction(QJsonObject args, QString)
{
    const QString name = string(QStringLiteral("name"), args);
    // Every home action asks the hub's own confirmation, whatever the mode.
    HomeHub::Approval approval = HomeHub::defaultApproval(m_cancellation);
    QCoro::Task<QString> performed = HomeHub::shared().perform(name, std::move(approval), m_cancellation);
    const QString report = co_await std::move(performed);
    m_lastAuthorization = QStringLiteral("home");
    co_return ComputerToolResult{report, std::nullopt, std::nullopt};
}
