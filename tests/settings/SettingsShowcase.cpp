// Opens one scene of the settings window, the privacy lock, the welcome
// window or the command palette over sample data and saves a screenshot:
// settings_showcase <scene> <output.png> [light|dark] [touch]. Scenes:
// connections, behavior, general, lock, password, lockSection, welcome0,
// welcome1, welcome2, palette, paletteSearch, paletteRunning.
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/platform/PasswordPrompt.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/platform/widgets/QtPasswordPrompt.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/TavrelTouchChoice.h"
#include "Tavrel/services/widgets/TavrelCommandPalette.h"
#include "Tavrel/services/widgets/TavrelPrivacyShield.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/services/widgets/TavrelWelcomeView.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "tests/windows/WindowsFixture.h"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <cstdio>

// Sets up the sample data and preferences, opens the scene's window, then lets a timer take the
// picture and end the event loop. The exit code is 0 when the file was written, 1 when saving
// failed and 2 for missing arguments or an unknown scene.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: settings_showcase <scene> <output.png> [light|dark] [touch]\n");
        return 2;
    }
    const QString scene = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    WindowsFixture world;
    Preferences::standard().set(QStringLiteral("appearance"),
                                argc >= 4 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("light"));
    // The word touch counts only in fourth place, so the appearance has to be spelled out before
    // it.
    if (argc >= 5 && QString::fromLocal8Bit(argv[4]) == QLatin1String("touch"))
        Preferences::standard().set(TavrelTouchChoice::preferenceKey(), QStringLiteral("always"));
    TavrelApplicationStyle::install();
    TavrelTouchLayout::install();
    // Stored before the window opens, so the preference is already there when the general page is
    // built.
    if (scene == QLatin1String("lockSection"))
        Preferences::standard().set(QStringLiteral("privacyLockEnabled"), true);
    auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
    owner->hold = true;
    TavrelPrivacy::setSharedAuthenticator(owner);
    TavrelPrivacyShield::install();
    WindowRegistrations::install();
    // With the pointer in the screen's corner, rows and buttons elsewhere are not drawn as
    // hovered.
    QCursor::setPos(0, 0);
    AssistantStore *store = world.store.get();
    store->setInstructions(QStringLiteral("Réponds en français, avec précision et sans détour. Donne des exemples "
                                          "concrets quand c’est utile."));
    store->setGlobalContext(QStringLiteral("Je suis architecte à Lyon. Je travaille surtout sur des rénovations "
                                           "de logements anciens."));

    QString identifier = QStringLiteral("settings");
    // Lives in main and not in a branch, because the dialog must still be there when the timer
    // fires.
    QtPasswordPrompt prompt;
    if (scene == QLatin1String("connections")) {
        ZefraWindows::settings(store, SettingsSection::connections);
    } else if (scene == QLatin1String("behavior")) {
        ZefraWindows::settings(store, SettingsSection::behavior);
    } else if (scene == QLatin1String("general")) {
        ZefraWindows::settings(store, SettingsSection::general);
    } else if (scene == QLatin1String("lockSection")) {
        // The preference is on while the lock itself is off, so the page can be seen with the
        // setting enabled.
        TavrelPrivacy::shared().setLocked(false);
        ZefraWindows::settings(store, SettingsSection::general);
    } else if (scene == QLatin1String("lock")) {
        ZefraWindows::settings(store, SettingsSection::connections);
        // Locked after the window is open, so there is something for the lock to cover.
        TavrelPrivacy::shared().lock();
    } else if (scene == QLatin1String("password")) {
        ZefraWindows::settings(store, SettingsSection::connections);
        TavrelPrivacy::shared().lock();
        // The answer is ignored: the scene needs the dialog on screen, not a password.
        prompt.ask(
            PasswordPrompt::Request{TavrelPrivacy::reason(),
                                    QStringLiteral("Mot de passe : "),
                                    false,
                                    {QStringLiteral("Posez votre doigt sur le lecteur ou saisissez le mot de passe.")}},
            [](std::optional<QByteArray>) {});
    } else if (scene == QLatin1String("passwordInfo")) {
        // A fingerprint reader waiting: its line and "Annuler" alone.
        ZefraWindows::settings(store, SettingsSection::connections);
        TavrelPrivacy::shared().lock();
        PasswordPrompt::Request request{
            TavrelPrivacy::reason(), QString(), false, {QStringLiteral("Posez votre doigt sur le lecteur.")}};
        request.question = false;
        prompt.ask(request, [](std::optional<QByteArray>) {});
    } else if (scene.startsWith(QLatin1String("welcome"))) {
        identifier = QStringLiteral("onboarding");
        TavrelOnboarding::show(store);
        // The last character is the page number: welcome2 gives 2. The window has to be open by
        // now, since the lookup goes straight through its controller and view.
        ZefraWindows::controller(identifier)
            ->window()
            ->findChild<TavrelWelcomeView *>()
            ->setPage(scene.right(1).toInt());
    } else if (scene.startsWith(QLatin1String("palette"))) {
        identifier = QStringLiteral("commands");
        Project garden(QStringLiteral("Jardin potager"));
        store->setProjects({garden});
        // Title and messages are filled in before the conversation goes to the store, because the
        // list built for setConversations holds a copy. Its id then ties the selection and the
        // running state to it.
        Conversation tomatoes;
        tomatoes.title = QStringLiteral("Quand planter les tomates au jardin ?");
        tomatoes.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Quand planter les tomates ?"))};
        store->setConversations({tomatoes});
        store->setSelectedID(tomatoes.id);
        if (scene == QLatin1String("paletteRunning"))
            store->setRunningIDs({tomatoes.id});
        TavrelCommandCenter::show(store);
        // Typing is imitated by setting the text of the first line edit found in the window.
        if (scene == QLatin1String("paletteSearch"))
            ZefraWindows::controller(identifier)->window()->findChild<QLineEdit *>()->setText(QStringLiteral("jardin"));
    } else {
        std::fprintf(stderr, "unknown scene\n");
        return 2;
    }

    // The delay leaves the event loop time to lay out and paint. Capturing by reference works
    // because exec below keeps main, and so every local used here, alive until the timer has
    // fired.
    QTimer::singleShot(1500, &app, [&] {
        const bool dialog = scene == QLatin1String("password") || scene == QLatin1String("passwordInfo");
        QWidget *window = dialog && prompt.dialog() ? static_cast<QWidget *>(prompt.dialog())
                                                    : ZefraWindows::controller(identifier)->window();
        // Taken from the screen, so whatever is drawn over the window is in the picture too. Where
        // the platform does not allow this the result is null, and the widget is rendered by
        // itself.
        QPixmap shot = window->screen()->grabWindow(window->winId());
        if (shot.isNull())
            shot = window->grab();
        if (dialog) {
            // The dialog over its window.
            QWidget *under = ZefraWindows::controller(identifier)->window();
            // Window 0 means the whole screen, so the dialog and the window beneath it come out in
            // one picture.
            shot = under->screen()->grabWindow(0);
        }
        app.exit(shot.save(output) ? 0 : 1);
    });
    return app.exec();
}
