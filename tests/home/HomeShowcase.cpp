// Saves pictures of the "Maison" page: the connection form, and the page
// connected to a loopback Home Assistant with entities, a search and actions:
// home_showcase <output folder> [dark].
#include "Tavrel/home/HomeConnection.h"
#include "Tavrel/home/HomeHub.h"
#include "Tavrel/home/widgets/HomeSettingsView.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "tests/home/HomeTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

bool save(QWidget *window, const QString &path)
{
    const bool saved = window->grab().save(path);
    std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

QScrollArea *windowOf(HomeSettingsView *page)
{
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(page);
    scroll->resize(720, 860);
    return scroll;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: home_showcase <output folder> [dark]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QLatin1String(argv[2]) == QLatin1String("dark");
    QTemporaryDir home;
    // The variables are set before QApplication is built, so data, settings and caches looked up
    // through them go under the temporary folder, for instance XDG_CACHE_HOME to "<temporary
    // folder>/XDG_CACHE_HOME".
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());

    QApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    // The preference is written before the style is installed, so a style that reads it at
    // installation finds the wanted appearance.
    if (dark)
        Preferences::standard().set(QStringLiteral("appearance"), QStringLiteral("dark"));
    TavrelApplicationStyle::install();
    auto keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(keychain);

    LoopbackHttpServer server;
    server.respond(
        "GET", QStringLiteral("/api/states"),
        homeStates(
            {homeState(QStringLiteral("light.salon"), QStringLiteral("on"), QStringLiteral("Lampe du salon")),
             homeState(QStringLiteral("light.cuisine"), QStringLiteral("off"), QStringLiteral("Lampe de la cuisine")),
             homeState(QStringLiteral("cover.garage"), QStringLiteral("closed"), QStringLiteral("Porte du garage")),
             homeState(QStringLiteral("sensor.t"), QStringLiteral("21"), QStringLiteral("Température")),
             homeState(QStringLiteral("scene.soir"), QStringLiteral("scening"),
                       QStringLiteral("Soirée cinéma & lecture")),
             homeState(QStringLiteral("switch.etage"), QStringLiteral("off"), QStringLiteral("Étage"))}));
    HomeHub hub(Preferences::standard());
    HomeHub::install(&hub);
    const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");

    auto *form = windowOf(new HomeSettingsView);
    form->show();
    // The token field is filled before the first picture, which therefore shows a form with a
    // token but without the loopback address.
    form->widget()->findChild<QLineEdit *>(QStringLiteral("homeToken"))->setText(QStringLiteral("jeton"));
    bool saved = true;
    // The delay lets the event loop lay out and paint the form first. The references to locals of
    // main() stay valid because main() is still inside exec() when the timers fire.
    QTimer::singleShot(500, &application, [&] {
        saved = save(form, folder + QStringLiteral("/home-form") + suffix);
        auto *page = static_cast<HomeSettingsView *>(form->widget());
        page->findChild<QLineEdit *>(QStringLiteral("homeAddress"))->setText(server.baseUrl().toString());
        page->findChild<QPushButton *>(QStringLiteral("homeConnect"))->click();
        // The page is captured by value, being a local of the outer lambda that has returned by
        // then. The 1500 ms leave time for the connection to be made and the entities to arrive.
        QTimer::singleShot(1500, &application, [&, page] {
            // serviceMenu() leaves its menu to the caller, so each one built here is deleted here.
            for (int row : {0, 2})
                delete page->serviceMenu(row);
            QMenu *menu = page->serviceMenu(0);
            menu->actions().first()->trigger();
            delete menu;
            menu = page->serviceMenu(2);
            menu->actions().at(1)->trigger();
            delete menu;
            page->findChild<QLineEdit *>(QStringLiteral("homeSearch"))->setText(QStringLiteral("la"));
            QTimer::singleShot(500, &application, [&] {
                // save() stands on the left of && so that the second picture is attempted even
                // when the first one failed; the exit code is 0 only if both were written.
                saved = save(form, folder + QStringLiteral("/home-connected") + suffix) && saved;
                // Deleting the scroll area deletes the page it owns. This comes before the hub is
                // withdrawn, and the hub itself, a local of main(), outlives both steps.
                delete form;
                HomeHub::install(nullptr);
                QApplication::exit(saved ? 0 : 1);
            });
        });
    });
    return QApplication::exec();
}
