// Opens the connections page or the global search window over sample data
// and saves a screenshot: windows_showcase
// <connections|connections-error|search> <output.png> [light|dark|en].
// "connections-error" shows a row whose key the provider refused; "en" is
// the light appearance in English. Run under a real X server (xvfb-run).
#include "Tavrel/conversations/widgets/TavrelGlobalSearchView.h"
#include "Tavrel/engines/ProviderConnection.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/widgets/ConnectionsView.h"
#include "Tavrel/engines/widgets/CredentialPresence.h"
#include "Tavrel/engines/widgets/ProviderConnectionRow.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "WindowsFixture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

void seedConnections(AssistantStore &store)
{
    ProviderVault::save(QStringLiteral("sk-ant-sample"), AIEngine::claude);
    Preferences::standard().set(QStringLiteral("claudeConnected"), true);
    store.setConnectedProviders({QStringLiteral("claude")});
}

void seedLibrary(AssistantStore &store)
{
    Project garden(QStringLiteral("Jardin"));
    garden.instructions = QStringLiteral("Potager en permaculture, climat océanique, sol argileux. "
                                         "Réponses courtes.");
    Project trip(QStringLiteral("Voyage au Japon"));
    trip.instructions = QStringLiteral("Itinéraire de deux semaines au printemps, budget moyen.");
    store.setProjects({garden, trip});

    Conversation tomatoes;
    tomatoes.title = QStringLiteral("Quand planter les tomates ?");
    tomatoes.projectID = garden.id;
    tomatoes.updated = 800000000;
    tomatoes.messages = {
        ChatMessage(QStringLiteral("user"), QStringLiteral("Quand planter les tomates dans mon jardin cette année ?")),
        ChatMessage(QStringLiteral("assistant"), QStringLiteral("Dans un jardin au climat océanique, plantez "
                                                                "les tomates en pleine terre après les "
                                                                "saints de glace, mi-mai, quand le sol "
                                                                "dépasse 12 °C. Semez-les au chaud dès mars, "
                                                                "repiquez-les en godets et endurcissez-les "
                                                                "une semaine avant la plantation.")),
    };
    tomatoes.documents = QList<TavrelDocument>{TavrelDocument(
        QStringLiteral("plan-du-jardin.txt"), QStringLiteral("Plan du jardin : quatre planches de 1,2 m, rotation "
                                                             "tomates, haricots, courges, choux. "
                                                             "Compost au nord, récupérateur d’eau près de l’abri."))};
    Conversation archived;
    archived.title = QStringLiteral("Abri de jardin en bois");
    archived.archived = true;
    archived.updated = 790000000;
    archived.messages = {
        ChatMessage(QStringLiteral("user"), QStringLiteral("Quel bois choisir pour un abri de jardin qui dure ?"))};
    store.setConversations({tomatoes, archived});
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: windows_showcase <connections|connections-error|search> "
                             "<output.png> [light|dark|en]\n");
        return 2;
    }
    const QString which = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    WindowsFixture world;
    const QString variant = argc == 4 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("light");
    Preferences::standard().set(QStringLiteral("appearance"),
                                variant == QLatin1String("dark") ? variant : QStringLiteral("light"));
    if (variant == QLatin1String("en")) {
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), variant);
        AppLanguage::setPreferredLanguagesForTesting(QStringList{variant});
    }
    LoopbackHttpServer server;
    server.respond("GET", "/models",
                   LoopbackHttpServer::Reply::json(401, QJsonObject{{"error", "invalid api key"}}));
    qputenv("TAVREL_DEEPSEEK_BASE_URL", server.baseUrl().toString().toUtf8());
    TavrelApplicationStyle::install();
    // The pointer rests outside the window, so no row shows its hover.
    QCursor::setPos(0, 0);

    QString identifier;
    if (which.startsWith(QLatin1String("connections"))) {
        seedConnections(*world.store);
        identifier = QStringLiteral("ConnectionsView");
        ZefraWindows::open(identifier, QStringLiteral("Connexions"),
                           QSize(680, which == QLatin1String("connections-error") ? 860 : 720), {},
                           [store = world.store.get()] { return new ConnectionsView(store); });
        if (which == QLatin1String("connections-error")) {
            QWidget *window = ZefraWindows::controller(identifier)->window();
            for (ProviderConnectionRow *row : window->findChildren<ProviderConnectionRow *>()) {
                if (row->provider() != AIEngine::deepseek)
                    continue;
                row->findChild<QPushButton *>(QStringLiteral("headerButton"))->click();
                row->findChild<QLineEdit *>(QStringLiteral("keyField"))->setText(QStringLiteral("sk-wrong"));
                row->connection().setKey(QStringLiteral("sk-wrong"));
                row->connection().connect();
            }
        }
    } else {
        seedLibrary(*world.store);
        identifier = QStringLiteral("global-search");
        TavrelGlobalSearchView::open(world.store.get());
        QWidget *window = ZefraWindows::controller(identifier)->window();
        window->findChild<QLineEdit *>(QStringLiteral("searchField"))->setText(QStringLiteral("jardin"));
    }

    QTimer::singleShot(1500, &app, [&] {
        QWidget *window = ZefraWindows::controller(identifier)->window();
        QPixmap shot = window->screen()->grabWindow(window->winId());
        if (shot.isNull())
            shot = window->grab();
        app.exit(shot.save(output) ? 0 : 1);
    });
    return app.exec();
}
