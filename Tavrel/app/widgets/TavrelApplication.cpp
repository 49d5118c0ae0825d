#include "Tavrel/app/widgets/TavrelApplication.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/host/CoreStartup.h"
#include "Tavrel/host/SingleInstance.h"
#include "Tavrel/app/TerminationSignals.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/app/widgets/ShownOnScreen.h"
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/conversations/widgets/ConversationWindows.h"
#include "Tavrel/engines/widgets/CredentialPresence.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/computer/ApplicationActions.h"
#include "Tavrel/computer/widgets/ApprovalDialogPrompter.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/DesktopIdentity.h"
#include "Tavrel/platform/DisplayMode.h"
#include "Tavrel/platform/LogindSessionEvents.h"
#include "Tavrel/platform/PamOwnerAuthenticator.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SessionGlobalHotKey.h"
#include "Tavrel/platform/X11WindowActivation.h"
#include "Tavrel/platform/widgets/QtFilePanels.h"
#include "Tavrel/platform/widgets/QtPasswordPrompt.h"
#include "Tavrel/services/QuickAccessLink.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelOnboardingService.h"
#include "Tavrel/services/widgets/TavrelPrivacyShield.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/shell/QtTranslations.h"
#include "Tavrel/shell/widgets/ScrollingPageWheel.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/sync/FolderSyncService.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/AtomicFileLeftovers.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/platform/StartupTrace.h"
#include "Tavrel/updates/widgets/TavrelUpdatesService.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QApplication>
#include <QFontDatabase>
#include <QtConcurrent/QtConcurrentRun>
#include <QIcon>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// The font database's first pass (fontconfig's set-up, then every installed
// font listed) is most of what building the window costs, and the window
// cannot be laid out without it. It runs beside the services and the store
// instead: the window's first measure finds it done, or waits only for what
// is left of it. Waited for before the application ends, since it reads the
// platform's font database.
struct FontDatabaseAhead {
    std::unique_ptr<QThread> thread{QThread::create([] { (void)QFontDatabase::families(); })};
    FontDatabaseAhead() { thread->start(); }
    ~FontDatabaseAhead() { thread->wait(); }
};

} // namespace

namespace TavrelApplication {

int main(int argc, char **argv)
{
    StartupTrace::mark("main");
    const QStringList arguments = argumentsOf(argc, argv);
    SingleInstance instance;
    if (!instance.tryBecomePrimary()) {
        SingleInstance::Start start = SingleInstance::Start::gaveUp;
        // How long a launch waits for a quitting instance to go; tests on a
        // loaded machine, whose quit is slow under the sanitizers, raise it.
        const int asked = qEnvironmentVariableIntValue("TAVREL_LAUNCH_PATIENCE_SECONDS");
        const int patienceSeconds = asked > 0 ? qMin(asked, 3600) : 60;
        // A launch that was handed no token (GNOME's custom shortcuts run
        // their command with none) takes the X server's time now, which is
        // what a program started now would be given the focus by.
        if (SingleInstance::launchActivationToken().isEmpty()) {
            if (const std::optional<quint32> time = X11WindowActivation::serverTime())
                qputenv("DESKTOP_STARTUP_ID", WindowActivation::tokenForTime(*time).toUtf8());
        }
        {
            QCoreApplication forwarding(argc, argv);
            // A primary that is quitting serves nobody: this launch then
            // starts once it is gone, its links included.
            start = instance.becomePrimaryOrForward(arguments, patienceSeconds * 1000);
        }
        if (start == SingleInstance::Start::forwarded)
            return 0;
        if (start == SingleInstance::Start::gaveUp) {
            std::fprintf(stderr, "tavrel: another Tavrel neither took this launch nor ended within %d s.\n",
                         patienceSeconds);
            return 1;
        }
    }
    // The library is decoded while the rest starts; the store takes it.
    LibraryPreload::start(DataPaths::dataFolder() + QStringLiteral("/library.json"));

    // Helpers that leave their group come back to us when their parent
    // ends, so that the quit can end them.
    ProcessTree::adoptOrphans();
    // Tavrel chooses how it meets the display, whatever Qt plugins are
    // installed; the programs it starts later choose for themselves.
    DisplayMode::Choice display;
    QApplication application(argc, argv);
    display.restore();
    const FontDatabaseAhead fonts;
    StartupTrace::mark("application");
    // First of the quit's steps: a launch meanwhile must not hand its links
    // to a process that is going away.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::stopListening);
    // Now that no other instance runs, temporary files of writes cut short
    // by a crash go; off the interface thread, as the folders may be large.
    (void)QtConcurrent::run(&BackgroundPool::shared(), [] {
        AtomicFile::removeLeftovers(DataPaths::dataFolder(), 3);
        AtomicFile::removeLeftovers(DataPaths::configFolder(), 2);
    });
    QApplication::setApplicationName(QStringLiteral("Tavrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrel"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopIdentity::entryName));
    QApplication::setWindowIcon(TavrelIcons::applicationIcon());
    // Symbols the bundle does not draw come from the desktop's theme, else
    // Adwaita.
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    TavrelApplicationStyle::install();
    // Which desktop this is, read once; its portals are asked in the
    // background from now on, so the first computer action finds them known.
    DesktopSession::current();
    QtTranslations::install();
    ScrollingPageWheel::install();
    TavrelTouchLayout::install();
    // The lock is read before any window is built, so one that is on starts
    // locked.
    TavrelPrivacy::setSharedAuthenticator(
        std::make_shared<PamOwnerAuthenticator>(PamOwnerAuthenticator::Setup{}, std::make_shared<QtPasswordPrompt>()));
    TavrelPrivacyShield::install();
    // Sleep and the screen lock lock Tavrel too.
    TavrelPrivacy::shared().follow(
        new LogindSessionEvents(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), &application));
    ApprovalPrompter::install(new ApprovalDialogPrompter);
    TerminationSignals::install();
    static QtFilePanels filePanels;
    FilePanels::setShared(&filePanels);
    CoreStartup::install();
    ApplicationActions::install();
    AppServices::shared().sync = FolderSyncService::make();

    StartupTrace::mark("services");
    // The window does not wait for the library: the store takes it in when
    // its decode lands, and whatever needs all of it waits until then.
    AssistantStore::Environment environment;
    environment.libraryWhenLoaded = true;
    AssistantStore store(environment);
    StartupTrace::mark("store");
    AssistantStore::setShared(&store);
    // A keyring that answers late, or is unlocked later, still brings back
    // the providers the user turned on: the store hears what the rows hear.
    QObject::connect(&CredentialPresence::shared(), &CredentialPresence::changed, &store,
                     &AssistantStore::credentialsChanged);
    for (AIEngine engine : {AIEngine(AIEngine::gpt), AIEngine(AIEngine::claude), AIEngine(AIEngine::gemini),
                            AIEngine(AIEngine::deepseek)}) {
        if (!store.isConnected(engine.rawValue()) &&
            Preferences::standard().boolValue(engine.rawValue() + QStringLiteral("Connected"), false))
            CredentialPresence::shared().refresh(engine);
    }
    CredentialPresence::shared().followSecretService(QDBusConnection::sessionBus());
    // Scheduled runs waiting for approval are resumed through send().
    store.installSendHandler();
    // Documents and project hits open their windows from the store's requests.
    ConversationWindows::install(&store);
    WindowRegistrations::install();
    AppServices::shared().onboarding = std::make_unique<TavrelOnboardingService>();
    {
        // The key as this session allows it: where the desktop keeps every
        // key, its own shortcut runs this program with the quick-access link.
        const DesktopSession &session = DesktopSession::current();
        auto quickAccess = std::make_unique<TavrelQuickAccess>(SessionGlobalHotKey::make(
            session, L("Tavrel : accès rapide"), QuickAccessLink::command(QCoreApplication::applicationFilePath())));
        quickAccess->setDesktop(SessionGlobalHotKey::desktop(session));
        AppServices::shared().quickAccess = std::move(quickAccess);
    }
    AppServices::shared().updates = std::make_unique<TavrelUpdatesService>();
    ConversationPaneParts::install();
    TavrelCompanion::shared(); // installs the desktop companion in AppServices
    ZefraLifecycle lifecycle;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &lifecycle,
                     [&lifecycle] { lifecycle.applicationWillTerminate(); });

    MainWindow window(store, lifecycle);
    StartupTrace::mark("window built");
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::activate);
    window.show();
    StartupTrace::mark("window shown");
    // A launch meanwhile finds the lock held and tries again until we
    // listen: it is handed over as before, once the window is on screen.
    afterShownOnScreen(&window, [&instance] { instance.listen(); });
    for (const QString &link : SingleInstance::applicationLinks(arguments))
        window.openLink(link);
    QApplication::exec();
    AssistantStore::setShared(nullptr);
    // The frames the windows stored as they closed reach the file.
    Preferences::standard().finishWrites();
    return 0;
}

} // namespace TavrelApplication
