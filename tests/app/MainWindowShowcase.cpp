// Opens the main window on a seeded library, with its sidebar shown, and
// saves a picture of it: app_showcase <output.png>
// [project|archive|dark|locked|locked-dark] (locked: the privacy lock's page
// over the window).
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelPrivacyShield.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Builds a conversation with its messages in the given order, each pair being a role and a text.
// Project, engine and state are left for the caller to set.
Conversation sample(const QString &title, const QList<QPair<QString, QString>> &messages, double updated)
{
    Conversation conversation;
    conversation.title = title;
    conversation.updated = updated;
    for (const auto &[role, text] : messages)
        conversation.messages.append(ChatMessage(role, text));
    return conversation;
}

} // namespace

// Prepares a private home, writes a library into it, then starts the application on it and
// photographs the window from a timer. The order matters: environment first, then the library
// file, then the preferences, then the store and the window that read them. Returns 2 for a
// missing argument, 1 when the library or the picture cannot be written, 0 once the picture is
// saved.
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_showcase <output.png> [project|archive|dark|locked|locked-dark]\n");
        return 2;
    }
    // Without a second argument the variant is empty and matches none of the tests below, which
    // gives the plain window on the active conversations.
    const QString variant = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // The folder is deleted with everything in it when main returns, so a run leaves only the
    // picture behind.
    QTemporaryDir home;
    // Set before the application and its stores exist, so their data, settings and caches go under
    // the temporary folder and the user's own library is not touched.
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    // Points the local model at the machine's own loopback interface, so the picture does not
    // depend on a model server elsewhere.
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://127.0.0.1:9");
    // QFile creates no folders, so the library's folder has to exist before the file is opened.
    QDir().mkpath(home.path() + QStringLiteral("/XDG_DATA_HOME/Zefra"));

    Project travel(QStringLiteral("Voyage au Japon"));
    Project thesis(QStringLiteral("Mémoire & recherche"));
    QList<Conversation> conversations;
    Conversation itinerary = sample(QStringLiteral("Itinéraire de dix jours entre Tokyo et Kyoto"),
                                    {{"user", "Peux-tu me proposer un itinéraire de dix jours entre "
                                              "Tokyo et Kyoto, au printemps ?"},
                                     {"assistant", "Voici une proposition équilibrée :\n\n1. Jours 1 "
                                                   "à 4 : Tokyo (Asakusa, Shibuya, Ueno).\n"
                                                   "2. Jour 5 : excursion à Nikko.\n3. Jours 6 à 9 : "
                                                   "Kyoto, Nara en excursion.\n"
                                                   "4. Jour 10 : retour par Osaka.\n\nLe JR Pass de "
                                                   "sept jours couvre les trajets longs."},
                                     {"user", "Et pour les cerisiers en fleur ?"},
                                     {"assistant", "Fin mars à début avril : le parc Ueno à Tokyo, le "
                                                   "chemin de la Philosophie à Kyoto."}},
                                    760000000);
    // Conversations refer to their project by identifier, which is why both projects are made
    // first.
    itinerary.projectID = travel.id;
    itinerary.engine = QStringLiteral("claude");
    conversations.append(itinerary);
    Conversation budget = sample(
        QStringLiteral("Budget du séjour"),
        {{"user", "Combien prévoir par jour à Kyoto ?"}, {"assistant", "Entre 90 et 150 € selon l’hébergement."}},
        759990000);
    budget.projectID = travel.id;
    budget.engine = QStringLiteral("gpt");
    budget.source = QStringLiteral("ChatGPT");
    conversations.append(budget);
    // The title holds markup on purpose: the picture shows whether the sidebar prints it as
    // written.
    Conversation outline = sample(QStringLiteral("Plan du chapitre 2 <b>brouillon</b>"),
                                  {{"user", "Aide-moi à structurer le chapitre sur les sources."},
                                   {"assistant", "Proposition : contexte, méthode, limites, synthèse."}},
                                  759980000);
    outline.projectID = thesis.id;
    outline.engine = QStringLiteral("codex");
    conversations.append(outline);
    Conversation recipe = sample(QStringLiteral("Recette de ramen végétarien"),
                                 {{"user", "Une recette de ramen sans viande ?"},
                                  {"assistant", "Bouillon shiitake et kombu, tare au miso, œuf mollet."}},
                                 759970000);
    recipe.engine = QStringLiteral("apple");
    conversations.append(recipe);
    Conversation archived =
        sample(QStringLiteral("Ancienne liste de courses"),
               {{"user", "Liste pour le week-end"}, {"assistant", "Pain, fromage, fruits."}}, 759960000);
    // The archived and the trashed conversation are set apart from the active ones by their state
    // alone. The archive variant has this one to show.
    archived.archived = true;
    conversations.append(archived);
    Conversation trashed = sample(QStringLiteral("Brouillon supprimé"), {{"user", "Test"}}, 759950000);
    trashed.trashedAt = 759960000;
    conversations.append(trashed);

    Library library;
    library.conversations = conversations;
    library.projects = {travel, thesis};
    QFile file(home.path() + QStringLiteral("/XDG_DATA_HOME/Zefra/library.json"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(library.encode());
    file.close();

    QApplication application(argc, argv);
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    // A hicolor theme name is treated like none at all, since it is the bare fallback theme. Any
    // other theme of the desktop is kept.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    Preferences::resetStandard();
    // Set before the style and the window are made, which read them as they are built. French goes
    // with the seeded conversations.
    Preferences::standard().update(QJsonObject{{QStringLiteral("interfaceVersion"), 4},
                                               {QStringLiteral("personalityVersion"), 4},
                                               {QStringLiteral("interfaceLanguage"), QStringLiteral("fr")},
                                               {QStringLiteral("gptConnected"), true}});
    // The suffix covers both dark and locked-dark, as the prefix test below covers both locked and
    // locked-dark. The two settings combine freely.
    if (variant.endsWith(QLatin1String("dark")))
        Preferences::standard().set(QStringLiteral("appearance"), QStringLiteral("dark"));
    TavrelApplicationStyle::install();
    const bool locked = variant.startsWith(QLatin1String("locked"));
    auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
    owner->hold = true;
    if (locked) {
        Preferences::standard().set(QStringLiteral("privacyLockEnabled"), true);
        // The scripted authenticator takes the shared place before the shield is installed and the
        // lock engaged, so no real owner check of the system comes up.
        TavrelPrivacy::setSharedAuthenticator(owner);
        TavrelPrivacyShield::install();
    }
    ConversationPaneParts::install();

    // The window works on this store and this lifecycle by reference. Declared before it, they are
    // destroyed after it.
    AssistantStore store;
    ZefraLifecycle lifecycle;
    MainWindow window(store, lifecycle);
    window.resize(1200, 780);
    window.show();
    // The main window starts with its sidebar closed, so it has to be opened for the picture.
    window.view()->setSidebarVisible(true);
    if (variant == QLatin1String("project"))
        StoreCommands::openProject(store, travel.id);
    else if (variant == QLatin1String("archive"))
        StoreCommands::openHistory(store, QStringLiteral("archive"));
    else
        store.select(itinerary.id);
    // Selected after the project is opened, so the picture shows the itinerary whatever that step
    // selected. The archive variant keeps the selection its own view makes.
    if (variant != QLatin1String("archive"))
        store.select(itinerary.id);
    if (locked)
        TavrelPrivacy::shared().lock();

    const QString output = QString::fromLocal8Bit(argv[1]);
    // The delay leaves the event loop time to load, lay out and paint before the picture is taken.
    // The locals captured by reference are still alive then, because main stays in exec until exit
    // is called.
    QTimer::singleShot(800, &window, [&] {
        const bool saved = window.grab().save(output);
        std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(output));
        // Ends exec with this value, which main returns, so a script can tell whether the picture
        // was written.
        QApplication::exit(saved ? 0 : 1);
    });
    return QApplication::exec();
}
