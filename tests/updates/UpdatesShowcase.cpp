// Not a test: the updates page in one state, saved as a screenshot
// (updates_showcase <verified|unconfigured> <output.png>). Run under xvfb-run.
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/updates/widgets/TavrelUpdatesView.h"
#include "tests/updates/UpdatesFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

// Runs the event loop in slices of at most about 50 ms until the condition holds or a minute has
// passed. The condition is evaluated once more at the end, so one that came true in the last slice
// still counts.
template <typename Condition> bool waitUntil(Condition condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return condition();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "updates_showcase <verified|unconfigured> <output.png>\n");
        return 2;
    }
    const QString scene = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    UpdatesFixture fixture;
    TavrelApplicationStyle::install();
    // Replaces the paths the fixture has just set with files that were never written; this has to
    // happen before the manager is made.
    if (scene == QLatin1String("unconfigured"))
        TavrelUpdateConfiguration::setPathsForTesting(fixture.xdg.root() + QStringLiteral("/none.json"),
                                                      fixture.xdg.root() + QStringLiteral("/none.txt"));
    // The same bytes feed the manifest and the release, so size and hash agree.
    const QByteArray package = fixture.package();
    fixture.serveFeed(UpdatesFixture::manifestFor(package));
    fixture.serveRelease(package);
    fixture.reachability->report(true);
    waitUntil([&] { return fixture.network.online(); });
    std::unique_ptr<TavrelUpdates> updates = fixture.makeUpdates();
    TavrelUpdatesView view(updates.get());
    view.resize(760, 820);
    view.show();
    if (scene == QLatin1String("verified")) {
        updates->check();
        // The download relies on what the check found, so the check has to finish first.
        waitUntil([&] { return !updates->busy(); });
        updates->download();
        if (!waitUntil([&] { return updates->verifiedDownload().has_value(); })) {
            std::fprintf(stderr, "no verified package\n");
            return 1;
        }
    }
    // The delay leaves the event loop time to paint the window. If the screen gives no image, the
    // widget draws itself into one instead.
    QTimer::singleShot(800, &app, [&] {
        QPixmap shot = view.screen()->grabWindow(view.winId());
        if (shot.isNull())
            shot = view.grab();
        app.exit(shot.save(output) ? 0 : 1);
    });
    return app.exec();
}
