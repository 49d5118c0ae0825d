// What a focused text field's caret costs the interface thread at each blink,
// while the user only looks at the window: the main window's composer (as
// the application shows it: sidebar, toolbar, a conversation, the composer
// in its surface) and the companion's balloon (its dialogue in the
// translucent panel the companion opens). Target: a blink repaints the
// caret's rectangle only, well under 1 ms.
//
// Each iteration is one blink: the interface thread's processor time from
// the end of one blink's paint to the end of the next (so it holds the
// blink, its paint, the flush to the display and whatever else woke the
// thread meanwhile). Run under Xvfb with QT_QPA_PLATFORM=xcb to paint on a
// real display (offscreen otherwise). Counters per blink: the paint events
// of every widget (paints) and the pixels they covered (pixels).
// Under callgrind --collect-atstart=no, only the blinks are counted.
// With TAVREL_BENCH_PAINT_LOG set, every paint event is printed with its
// widget and rectangle.

#include "bench/support/BenchConversations.h"
#include "bench/support/BenchHome.h"

#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/companion/widgets/CompanionBubblePanel.h"
#include "Tavrel/companion/widgets/CompanionComposerInput.h"
#include "Tavrel/companion/widgets/CompanionDialogueView.h"
#include "Tavrel/companion/widgets/CompanionTextInput.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTest>

#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TAVREL_BLINK_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define TAVREL_BLINK_COLLECT()
#endif

#include <ctime>
#include <memory>

namespace {

double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double area(const QRegion &region)
{
    double pixels = 0;
    for (const QRect &rect : region)
        pixels += double(rect.width()) * rect.height();
    return pixels;
}

// Counts the paint events of every widget, and the field's own (a blink).
class Paints : public QObject {
public:
    QWidget *field = nullptr;
    int blinks = 0;
    int paints = 0;
    double pixels = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        const QRegion &region = static_cast<QPaintEvent *>(event)->region();
        ++paints;
        pixels += area(region);
        if (watched == field)
            ++blinks;
        static const bool logging = qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG");
        if (logging) {
            const QRect box = region.boundingRect();
            qInfo("paint %s %s %d,%d %dx%d", watched->metaObject()->className(), qPrintable(watched->objectName()),
                  box.x(), box.y(), box.width(), box.height());
        }
        return false;
    }
};

// The field focused in its active window, then one blink per iteration.
void measureBlinks(benchmark::State &state, QWidget *window, QPlainTextEdit *field)
{
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        state.SkipWithError("the window was never shown");
        return;
    }
    window->activateWindow();
    QApplication::setActiveWindow(window);
    field->setFocus(Qt::OtherFocusReason);
    if (!QTest::qWaitForWindowActive(window) || !field->hasFocus()) {
        state.SkipWithError("the field never had the focus");
        return;
    }
    if (qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG"))
        qInfo("field %d,%d %dx%d visible %d", field->mapTo(window, QPoint()).x(), field->mapTo(window, QPoint()).y(),
              field->width(), field->height(), int(field->isVisible()));
    Paints paints;
    paints.field = field->viewport();
    qApp->installEventFilter(&paints);
    const auto remove = qScopeGuard([&paints] { qApp->removeEventFilter(&paints); });
    // Whatever the showing and focusing still had to paint, and the fonts
    // the window loads ahead in its first seconds.
    const int settling = qEnvironmentVariableIntValue("TAVREL_BENCH_SETTLE_BLINKS");
    for (int settle = 0; settle < (settling > 0 ? settling : 16); ++settle) {
        const int before = paints.blinks;
        while (paints.blinks == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    paints.paints = 0;
    paints.pixels = 0;
    int blinks = 0;
    // For a perf record (perf -k CLOCK_MONOTONIC): when the blinks measured begin and end.
    timespec begun{};
    clock_gettime(CLOCK_MONOTONIC, &begun);
    TAVREL_BLINK_COLLECT();
    for (auto _ : state) {
        const int before = paints.blinks;
        const double start = threadMilliseconds();
        while (paints.blinks == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        state.SetIterationTime((threadMilliseconds() - start) / 1000.0);
        ++blinks;
    }
    TAVREL_BLINK_COLLECT();
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    if (qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG"))
        qInfo("blinks from %ld.%09ld to %ld.%09ld", long(begun.tv_sec), begun.tv_nsec, long(ended.tv_sec),
              ended.tv_nsec);
    state.counters["paints"] = double(paints.paints) / blinks;
    state.counters["pixels"] = paints.pixels / blinks;
}

void BM_CaretBlinkInTheMainWindow(benchmark::State &state)
{
    ConversationPaneParts::install();
    const auto parts = qScopeGuard([] { MainViewParts::shared().reset(); });
    BenchHome home(BenchHome::settledPreferences());
    const Library library = BenchConversations::library(30, 8);
    home.writeLibrary(library);
    AssistantStore store(home.environment());
    store.select(library.conversations.first().id);
    // As the main window holds it: in the surface that carries its root
    // behaviours.
    auto *view = new MainView(store, nullptr);
    const std::unique_ptr<QWidget> window(tavrelSurface(view));
    window->resize(1100, 800);
    view->setSidebarVisible(true);
    auto *field = view->detailPane()->findChild<QPlainTextEdit *>(QStringLiteral("composerField"));
    if (!field) {
        state.SkipWithError("no composer in the window");
        return;
    }
    measureBlinks(state, window.get(), field);
}
BENCHMARK(BM_CaretBlinkInTheMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CaretBlinkInTheCompanionBalloon(benchmark::State &state)
{
    BenchHome home(BenchHome::settledPreferences());
    Preferences preferences(home.filePath(QStringLiteral("companion-preferences.json")));
    preferences.set(QStringLiteral("companionEnabled"), true);
    TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
    TavrelCompanion::Options options;
    options.preferences = &preferences;
    options.memoryPath = home.filePath(QStringLiteral("memory.json"));
    options.monitor = false;
    options.privacy = &privacy;
    TavrelCompanion companion(options);
    companion.openDialogue();
    // The field shows once the user answers.
    companion.expandDialogue();
    // As the companion shows its dialogue: in its translucent panel.
    const auto panel = std::make_unique<CompanionBubblePanel>();
    auto *view = new CompanionDialogueView(companion);
    panel->setContent(view);
    panel->resize(390, 440);
    if (!view->composer()) {
        state.SkipWithError("no composer in the balloon");
        return;
    }
    measureBlinks(state, panel.get(), view->composer()->textInput());
}
BENCHMARK(BM_CaretBlinkInTheCompanionBalloon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    // Offscreen unless a display was chosen (QT_QPA_PLATFORM=xcb under Xvfb).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
