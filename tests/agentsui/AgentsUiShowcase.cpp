// Opens the agents window (with an editor) or the action history over sample
// data and saves a screenshot: agentsui_showcase
// <agents|editor|history|settings> <output.png>. Run under a real X server
// (xvfb-run).
#include "AgentsUiFixture.h"
#include "Tavrel/agents/widgets/AgentSettingsView.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/computer/widgets/ComputerActionsSettings.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryView.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

// Each call makes a separate agent, whose id the team below can refer to.
AgentConfig sample(const QString &name, const QString &engine, const QString &instructions)
{
    AgentConfig agent(name);
    agent.engine = engine;
    agent.instructions = instructions;
    return agent;
}

QList<AgentConfig> sampleAgents()
{
    AgentConfig writer = sample(QStringLiteral("Rédactrice"), QStringLiteral("claude"),
                                QStringLiteral("Écris des textes clairs et courts."));
    AgentConfig researcher = sample(QStringLiteral("Recherche documentaire"), QStringLiteral("gemini"),
                                    QStringLiteral("Trouve les sources et résume-les."));
    AgentConfig coder = sample(QStringLiteral("Développeur"), QStringLiteral("codex"), QString());
    AgentConfig local = sample(QStringLiteral("Assistant hors ligne"), QStringLiteral("apple"), QString());
    AgentConfig lead = sample(QStringLiteral("Chef de projet"), QStringLiteral("gpt"),
                              QStringLiteral("Répartis la demande et fais la synthèse."));
    // The lead names its workers by id, so they have to be created first. The offline assistant
    // stays outside the team, which shows an agent that nobody directs.
    lead.orchestrator = true;
    lead.workers = {writer.id, researcher.id, coder.id};
    // The lead must stay last: main() opens the editor on agents.last() to show an orchestrator
    // with its workers.
    return {writer, researcher, coder, local, lead};
}

void writeSampleJournal(const AgentsUiWorld &world)
{
    struct Sample {
        const char *action, *provider, *target, *authorization, *status;
    };
    // Between them the rows cover every status the history tests use, and several kinds of
    // authorization and provider.
    const Sample samples[] = {
        {"listFiles", "Claude", "Rapports", "readOnly", "success"},
        {"readFile", "Claude", "budget-2025.xlsx", "once", "success"},
        {"writeFile", "Claude", "synthese.md", "once", "cancelled"},
        {"runCommand", "Codex", "git", "session", "success"},
        {"runCommand", "Codex", "make", "remembered", "failure"},
        {"openURL", "GPT", "www.service-public.fr", "fullAccess", "success"},
        {"openApp", "Local", "Calendrier", "fullAccess", "success"},
        {"inspectApp", "Gemini", "org.gnome.Nautilus", "automatic", "success"},
        {"screenshot", "Gemini", "", "once", "interrupted"},
        {"homeAction", "DeepSeek", "Lumière du salon", "home", "success"},
        {"typeText", "Mistral", "Éditeur de texte", "once", "running"},
    };
    QJsonArray array;
    // Starts five hours back and moves on by 1500 seconds per row. The eleventh row thus begins
    // 18000 - 15000 = 3000 seconds ago, so all times lie in the past.
    double started = RecordDate::now() - 3600 * 5;
    for (const Sample &sample : samples) {
        TavrelActionRecord record;
        record.started = started;
        record.finished = started + 3;
        record.action = QString::fromUtf8(sample.action);
        record.provider = QString::fromUtf8(sample.provider);
        // Some targets have accents, so the literals are read as UTF-8 and not as Latin-1.
        record.target = QString::fromUtf8(sample.target);
        record.authorization = QString::fromUtf8(sample.authorization);
        record.status = QString::fromUtf8(sample.status);
        array.append(record.toJson());
        started += 1500;
    }
    QDir().mkpath(world.xdg.dataFolder());
    QFile file(world.xdg.dataFolder() + QStringLiteral("/actions.json"));
    // A file that cannot be opened is skipped, and the history then opens without the samples; the
    // program goes on.
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    file.close();
    // Makes the next use of the shared history read the file just written.
    TavrelActionHistory::resetShared();
}

} // namespace

int main(int argc, char **argv)
{
    // Created before the arguments are counted, because QApplication removes the options Qt
    // handles itself, such as -platform, from argc and argv.
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: agentsui_showcase "
                             "<agents|editor|history|settings> <output.png>\n");
        // The exit code is 2 for wrong usage, 1 when there is no window or the image was not
        // saved, and 0 on success.
        return 2;
    }
    const QString which = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    TavrelApplicationStyle::install();
    // Declared after the application, so it is destroyed first and its windows close while
    // QApplication still exists.
    AgentsUiWorld world;

    QString identifier;
    if (which == QLatin1String("agents") || which == QLatin1String("editor")) {
        const QList<AgentConfig> agents = sampleAgents();
        // The agents are stored before the window opens, and the same list is kept for the editor,
        // whose window is found by the id of the agent.
        world.store->setAgents(agents);
        AgentSettingsView::open(world.store.get());
        identifier = AgentSettingsView::identity();
        if (which == QLatin1String("editor")) {
            QWidget *window = AgentsUiWorld::windowOf(identifier);
            window->findChild<AgentSettingsView *>()->edit(agents.last());
            // From here on the editor is the window to capture, not the agents window it was
            // opened from.
            identifier = AgentSettingsView::editorIdentity(agents.last().id);
        }
    } else if (which == QLatin1String("history")) {
        // The journal has to be on disk before the view opens and loads it.
        writeSampleJournal(world);
        TavrelActionHistoryView::open();
        identifier = TavrelActionHistoryView::identity();
    } else {
        // Reached by every word other than the three above. The grants come after the world, whose
        // constructor resets the shared permissions, and before the window that shows them.
        RememberedPermissions::shared().grant(
            RememberedPermission::rule(QStringLiteral("runCommand"), QStringLiteral("git status"),
                                       QStringLiteral("Codex"),
                                       QStringLiteral("Exécuter « git status » dans le dossier choisi")),
            true);
        RememberedPermissions::shared().grant(
            RememberedPermission::rule(QStringLiteral("openApp"), QStringLiteral("Calendrier"),
                                       QStringLiteral("Claude"), QStringLiteral("Ouvrir Calendrier")),
            false);
        world.store->setWorkFolder(world.xdg.home() + QStringLiteral("/Documents/Projets"));
        ComputerActionsSettings::open(world.store.get());
        identifier = ComputerActionsSettings::identity();
    }

    QWidget *window = AgentsUiWorld::windowOf(identifier);
    if (!window) {
        std::fprintf(stderr, "no window\n");
        return 1;
    }
    window->raise();
    window->activateWindow();
    // Stays at 1 unless the timer saves the image, so an event loop that ends early reports
    // failure.
    int status = 1;
    // The delay lets the window be laid out and painted in the running event loop. Capturing by
    // reference works because exec() keeps these locals alive until the timer has called quit().
    QTimer::singleShot(900, [&] {
        // Handles events still waiting, such as repaints, before the window is grabbed.
        QCoreApplication::processEvents();
        const QPixmap shot = window->grab();
        // QPixmap chooses the image format from the suffix of the output name, so an unknown
        // suffix ends as a failed save with code 1.
        status = shot.save(output) ? 0 : 1;
        app.quit();
    });
    app.exec();
    return status;
}
