#include "Tavrel/app/widgets/TavrelApplication.h"

#include "Tavrel/app/AppServices.h"
#include "Tavrel/app/CoreStartup.h"
#include "Tavrel/app/SingleInstance.h"
#include "Tavrel/app/TerminationSignals.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/conversations/widgets/ConversationWindows.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/mac/ApplicationActions.h"
#include "Tavrel/mac/widgets/ApprovalDialogPrompter.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/platform/widgets/QtFilePanels.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/sync/ICloudSyncService.h"

#include <QApplication>
#include <QIcon>

namespace {

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

} // namespace

namespace TavrelApplication {

int main(int argc, char **argv)
{
    const QStringList arguments = argumentsOf(argc, argv);
    SingleInstance instance;
    if (!instance.tryBecomePrimary()) {
        QCoreApplication forwarding(argc, argv);
        SingleInstance::forward(instance.socketPath(), arguments);
        return 0;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("app.zefra.local"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/BrandIcon.svg")));
    // Symbols the bundle does not draw come from the desktop's theme, else
    // Adwaita.
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    TavrelApplicationStyle::install();
    ApprovalPrompter::install(new ApprovalDialogPrompter);
    TerminationSignals::install();
    static QtFilePanels filePanels;
    FilePanels::setShared(&filePanels);
    CoreStartup::install();
    ApplicationActions::install();
    AppServices::shared().sync = ICloudSyncService::make();

    AssistantStore store;
    AssistantStore::setShared(&store);
    // Scheduled runs waiting for approval are resumed through send().
    store.installSendHandler();
    // Documents and project hits open their windows from the store's requests.
    ConversationWindows::install(&store);
    WindowRegistrations::install();
    ConversationPaneParts::install();
    TavrelCompanion::shared(); // installs the desktop companion in AppServices
    ZefraLifecycle lifecycle;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &lifecycle,
                     [&lifecycle] { lifecycle.applicationWillTerminate(); });

    MainWindow window(store, lifecycle);
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::activate);
    instance.listen();
    window.show();
    for (const QString &link : SingleInstance::applicationLinks(arguments))
        window.openLink(link);
    QApplication::exec();
    AssistantStore::setShared(nullptr);
    return 0;
}

} // namespace TavrelApplication
