// Opens the settings window on the statistics section over a year of usage
// (about 70,000 events) and saves a screenshot:
// usage_showcase <days> <width> <height> <output.png> [hover] [dark]. With
// "hover", the pointer rests on the chart's last bar; with "dark", the
// window takes the dark scheme. Run under xvfb-run.
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "tests/windows/WindowsFixture.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

void writeYear(const QString &file)
{
    QRandomGenerator random(11);
    const QStringList engines{"gpt", "claude", "gemini", "apple", "deepseek", "codex"};
    const QStringList models{"gpt-5.6-sol", "claude-sonnet-5-5", "gemini-3.8-flash",
                             "Apple",       "deepseek-flash",    "gpt-6-luna"};
    const double now = RecordDate::now();
    QList<UsageEvent> events;
    for (int i = 0; i < 70'000; ++i) {
        const int e = int(random.bounded(6));
        events << UsageEvent(engines[e], models[e], std::optional<qint64>(random.bounded(40000)),
                             std::optional<qint64>(random.bounded(15000)), std::nullopt, random.bounded(40.0), true,
                             QUuid::createUuid(), now - random.bounded(365.0 * 86400));
    }
    std::sort(events.begin(), events.end(), [](const auto &a, const auto &b) { return a.date < b.date; });
    QJsonArray array;
    for (const UsageEvent &event : events)
        array.append(event.toJson());
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    if (out.open(QIODevice::WriteOnly))
        out.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: usage_showcase <days> <width> <height> <output.png> [hover]\n");
        return 2;
    }
    const int days = QString::fromLocal8Bit(argv[1]).toInt();
    const QSize size(QString::fromLocal8Bit(argv[2]).toInt(), QString::fromLocal8Bit(argv[3]).toInt());
    const QString output = QString::fromLocal8Bit(argv[4]);
    QStringList options;
    for (int i = 5; i < argc; ++i)
        options << QString::fromLocal8Bit(argv[i]);
    const bool hover = options.contains(QLatin1String("hover"));
    WindowsFixture world;
    writeYear(UsageJournal::defaultFile());
    if (options.contains(QLatin1String("dark")))
        Preferences::standard().set(QStringLiteral("appearance"), QStringLiteral("dark"));
    TavrelApplicationStyle::install();
    WindowRegistrations::install();
    QCursor::setPos(0, 0);
    if (!QTest::qWaitFor([] { return UsageJournal::shared().isLoaded(); }, 60000))
        return 1;
    ZefraWindows::settings(world.store.get(), SettingsSection::statistics);
    QWidget *window = ZefraWindows::controller(QStringLiteral("settings"))->window();
    window->resize(size);
    QTimer::singleShot(1000, &app, [&] {
        auto *dashboard = window->findChild<UsageDashboardView *>();
        if (!dashboard) {
            app.exit(3);
            return;
        }
        dashboard->setPeriod(days);
        QTimer::singleShot(500, &app, [&, dashboard] {
            if (hover) {
                UsageActivityCard *card = dashboard->activityCard();
                const qsizetype last = dashboard->summary().days.size() - 1;
                if (const std::optional<QPointF> centre = card->barCentre(last))
                    card->pointerAt(*centre);
            }
            QTimer::singleShot(500, &app, [&] {
                QPixmap shot = window->screen()->grabWindow(window->winId());
                if (shot.isNull())
                    shot = window->grab();
                app.exit(shot.save(output) ? 0 : 1);
            });
        });
    });
    return app.exec();
}
