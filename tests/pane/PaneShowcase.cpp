// Shows the main window with the conversation pane on sample conversations
// and saves a screenshot: pane_showcase <welcome|conversation|menus|actions-on|
// actions-off> <output.png> [dark], under a real X server.
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/pane/widgets/ComposerView.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "Tavrel/routing/widgets/ComposerModelControls.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "tests/store/StoreFixture.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

namespace {

// Builds one sample message. Every role other than "user" also gets an engine, a model and a
// routing reason, so replies carry the details of an automatic choice while questions keep the
// defaults.
ChatMessage say(const QString &role, const QString &text)
{
    ChatMessage message(role, text);
    if (role != QLatin1String("user")) {
        message.engine = QStringLiteral("gpt");
        message.model = QStringLiteral("chat-latest");
        message.automaticModel = true;
        message.routingReason = QStringLiteral("Demande courte adaptée au modèle local.");
    }
    return message;
}

} // namespace

// Writes the sample library first, builds the store and the view over it, then lets timers take
// the picture from inside the event loop. Too few arguments return 2. A scene name that matches
// none of the tests below is shown like "conversation".
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: pane_showcase <welcome|conversation|menus|actions-on|actions-off> <output.png> [dark]\n");
        return 2;
    }
    const QString scene = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    // Declared before the store and the view, so it is destroyed after them.
    StoreFixture files;
    files.markMigrated();
    // The count is tested first because argv[3] is a null pointer when only two arguments are
    // given.
    if (argc > 3 && QByteArray(argv[3]) == "dark")
        Preferences::standard().set(QStringLiteral("appearance"), QStringLiteral("dark"));
    TavrelApplicationStyle::install();
    files.connect(QStringLiteral("gpt"));
    files.connect(QStringLiteral("claude"));

    Project travel(QStringLiteral("Voyage au Japon"));
    Conversation empty = StoreFixture::conversation(QStringLiteral("Nouvelle conversation"));
    empty.engine = QStringLiteral("gpt");
    // The text mixes a numbered list, blank lines, accents and a literal tag, so one picture shows
    // how each of them is laid out.
    Conversation answered = StoreFixture::conversation(
        QStringLiteral("Itinéraire de dix jours"),
        {say(QStringLiteral("user"), QStringLiteral("Peux-tu me proposer un itinéraire de dix jours entre Tokyo et "
                                                    "Kyoto, avec un budget raisonnable ?")),
         say(QStringLiteral("assistant"),
             QStringLiteral("Voici une proposition en trois étapes :\n\n"
                            "1. Tokyo (4 jours) : Asakusa, Shibuya, une journée à Nikkō.\n"
                            "2. Hakone (2 jours) : ryokan avec onsen, vue sur le mont Fuji si le temps le permet.\n"
                            "3. Kyoto (4 jours) : Fushimi Inari tôt le matin, Arashiyama, une excursion à Nara.\n\n"
                            "Le Japan Rail Pass n’est rentable que si vous faites l’aller-retour Tokyo–Kyoto "
                            "et une excursion longue ; sinon, des billets simples suffisent. Les balises comme "
                            "<b>ceci</b> restent du texte.")),
         say(QStringLiteral("user"), QStringLiteral("Et pour les repas, combien prévoir par jour ?")),
         say(QStringLiteral("assistant"), QStringLiteral("Comptez 3 000 à 5 000 yens par jour en mangeant dans les "
                                                         "konbini, les izakaya et les restaurants de ramen."))});
    answered.engine = QStringLiteral("gpt");
    // Links the conversation to the project by id, so both have to go into the same writeLibrary
    // call.
    answered.projectID = travel.id;
    Conversation other = StoreFixture::conversation(QStringLiteral("Recette de pain au levain"));
    // Titles of one and two lines side by side, one ending in spaces.
    Conversation longer = StoreFixture::conversation(
        QStringLiteral("Comparer les assurances habitation pour un appartement en location à Lyon"));
    Conversation spaced = StoreFixture::conversation(QStringLiteral("Liste de courses   \n"));
    // Has to come before makeStore: the scenes below select these conversations by id.
    files.writeLibrary({empty, answered, other, longer, spaced}, {travel});

    ConversationPaneParts::install();
    auto store = files.makeStore();
    // The view keeps a pointer to this action, so the action is declared first and outlives it.
    QAction newConversation;
    MainView view(*store, &newConversation);
    view.resize(1300, 860);
    view.setSidebarVisible(true);
    view.show();
    view.appeared();

    if (scene == QLatin1String("welcome")) {
        store->select(empty.id);
        store->setEngine(QStringLiteral("gpt"));
    } else {
        store->select(answered.id);
        store->setEngine(QStringLiteral("gpt"));
        store->setElapsed(4.27);
        store->setMemorySources({QStringLiteral("Budget vacances"), QStringLiteral("Vols pour Osaka")});
        // "actions-on" passes true and "actions-off" false; the other scenes leave the store's own
        // setting alone.
        if (scene.startsWith(QLatin1String("actions-")))
            store->setComputerActions(scene == QLatin1String("actions-on"));
    }

    // Fires only once exec runs below, which gives the window 700 ms to be laid out and painted.
    // Capturing by reference works because exec returns before the locals go.
    QTimer::singleShot(700, &application, [&] {
        // The pane's background, drawn aside at each new size, is in.
        while (PaneCanvas::drawing())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // Returns without saving or quitting: the second timer does both for this scene.
        if (scene == QLatin1String("menus")) {
            auto *composer = view.findChild<ComposerView *>();
            // Found by object name. When there is no such button, no menu opens and the picture is
            // still taken.
            auto *menuButton = composer->modelControls()->findChild<QToolButton *>(QStringLiteral("hostedModelMenu"));
            if (menuButton)
                menuButton->showMenu();
            return;
        }
        // grab renders the widget itself, not the screen, so a popup menu would be absent from it.
        view.grab().save(output);
        application.quit();
    });
    // Armed here and not after showMenu, which does not return until the menu is closed. This
    // timer therefore fires inside the menu's own event loop.
    if (scene == QLatin1String("menus")) {
        // The menu is a window of its own: the screen holds both.
        QTimer::singleShot(1500, &application, [&] {
            // frameGeometry includes the title bar and borders. Joining it with the client area in
            // global coordinates keeps the whole content in the picture even if the reported frame
            // does not cover it.
            const QRect area = view.frameGeometry().united(QRect(view.mapToGlobal(QPoint(0, 0)), view.size()));
            QScreen *screen = QGuiApplication::primaryScreen();
            // Window 0 means the whole screen, so the rectangle is in screen coordinates and
            // whatever lies over it, the menu included, is captured.
            screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(output);
            // Closing the menu ends its nested loop, so showMenu can return and the first callback
            // can finish.
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *menu = qobject_cast<QMenu *>(widget))
                    menu->close();
            }
            application.quit();
        });
    }
    const int status = QApplication::exec();
    // Done while the application, the store and the view still exist, since locals are destroyed
    // only on return.
    MainViewParts::shared().reset();
    return status;
}
