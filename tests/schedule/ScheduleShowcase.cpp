// Opens the scheduled tasks page on tasks in every state, and the editor of
// a new and of an existing task, and saves a picture of each window:
// schedule_showcase <output folder> [dark].
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/widgets/ScheduleEditor.h"
#include "Tavrel/schedule/widgets/ScheduleView.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// The prompt is the same for all the samples. A `state` of std::nullopt leaves the task without a
// last state, as for one that has not run yet.
ScheduledTask sample(const QString &name, const QString &engine, double nextRun, std::optional<QString> state,
                     bool enabled, const QString &recurrence = QStringLiteral("daily"))
{
    ScheduledTask task(name, QStringLiteral("Résume les nouvelles du jour en cinq points."));
    task.engine = engine;
    task.nextRun = nextRun;
    task.lastState = std::move(state);
    task.enabled = enabled;
    task.recurrence = recurrence;
    return task;
}

// QPixmap picks the image format from the suffix of `path` and creates no folder, so the output
// folder has to exist. A failure is printed and returned, not fatal.
bool save(QWidget *window, const QString &path)
{
    const bool saved = window->grab().save(path);
    std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: schedule_showcase <output folder> [dark]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QLatin1String(argv[2]) == QLatin1String("dark");
    // The temporary folder has to outlive the event loop: the task file and the settings are below
    // it. The variables are set before any code here that looks for a data folder, so the showcase
    // leaves the user's own tasks alone. XDG_DATA_HOME, for example, becomes <home>/XDG_DATA_HOME.
    QTemporaryDir home;
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://127.0.0.1:9");
    QDir().mkpath(home.path() + QStringLiteral("/XDG_DATA_HOME/Zefra"));

    const double now = RecordDate::now();
    // The dates are seconds relative to one `now`: +3600 is due in an hour, -60 was due a minute
    // ago. The <b> in one name makes it visible in the picture whether names are drawn as plain
    // text or as markup.
    const QList<ScheduledTask> tasks{
        sample(QStringLiteral("Revue de presse"), QStringLiteral("claude"), now + 3600, QStringLiteral("finished"),
               true),
        sample(QStringLiteral("Rapport hebdomadaire"), QStringLiteral("gpt"), now + 86400 * 3, std::nullopt, true,
               QStringLiteral("weekly")),
        sample(QStringLiteral("Ranger le bureau"), QStringLiteral("apple"), now - 60, QStringLiteral("approval"), true),
        sample(QStringLiteral("Veille technique"), QStringLiteral("codex"), now - 30, QStringLiteral("running"), true),
        sample(QStringLiteral("Météo <b>du matin</b>"), QStringLiteral("gemini"), now - 600, QStringLiteral("failed"),
               true),
        sample(QStringLiteral("Rappel unique"), QStringLiteral("deepseek"), now - 7200, QStringLiteral("finished"),
               false, QStringLiteral("once")),
        sample(QStringLiteral("Sauvegarde"), QStringLiteral("apple"), now - 7200, QStringLiteral("interrupted"), false),
    };
    // Replaces the stored list instead of adding to it. It runs before the page is made, so the
    // page finds the tasks when it loads.
    ScheduleRepository::update([&](QList<ScheduledTask> &stored) { stored = tasks; });

    QApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    if (dark)
        Preferences::standard().set(QStringLiteral("appearance"), QStringLiteral("dark"));
    TavrelApplicationStyle::install();
    AssistantStore store;
    store.setConnectedProviders({QStringLiteral("claude")});

    // The factory keeps a reference to `store`, which lives in main() until the event loop has
    // returned.
    ZefraWindows::open(QStringLiteral("ScheduleView"), ZefraWindows::title(QStringLiteral("ScheduleView")),
                       [&store] { return new ScheduleView(&store); });
    const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
    // The delay gives the window time to be laid out and painted before it is grabbed. The
    // references stay valid because main() is still inside exec() when the timer fires.
    QTimer::singleShot(800, &application, [&] {
        bool saved = save(ZefraWindows::controller(QStringLiteral("ScheduleView"))->window(),
                          folder + QStringLiteral("/schedule-page") + suffix);
        auto *page = ZefraWindows::controller(QStringLiteral("ScheduleView"))->window()->findChild<ScheduleView *>();
        // The new task comes second because editingID() names the editor opened last, and the next
        // step uses it to find that window.
        page->edit(tasks.first());
        page->newTask();
        // `page` and `saved` are locals of the outer callback, which has returned by the time this
        // one runs, so they are copied. The rest belongs to main() and can be captured by
        // reference.
        QTimer::singleShot(800, &application, [&, page, saved]() mutable {
            const QString existing = ScheduleView::editorIdentity(tasks.first().id);
            const QString added = ScheduleView::editorIdentity(*page->editingID());
            // save() stands before && so that this picture is still taken when an earlier one
            // failed, while the failure is kept in `saved`.
            saved = save(ZefraWindows::controller(existing)->window(),
                         folder + QStringLiteral("/schedule-editor-existing") + suffix) &&
                    saved;
            saved = save(ZefraWindows::controller(added)->window(),
                         folder + QStringLiteral("/schedule-editor-new") + suffix) &&
                    saved;
            // keys() returns a copy of the identifiers, so closing a window cannot disturb the
            // loop.
            for (const QString &identifier : ZefraWindows::controllers().keys())
                ZefraWindows::close(identifier);
            // Exit status 1 means that at least one picture was not written; 2 is kept for a
            // missing argument.
            QApplication::exit(saved ? 0 : 1);
        });
    });
    return QApplication::exec();
}
