// One keystroke in the instructions editor of the behaviour page holding
// 20,000 characters must cost under 16 ms of interface-thread time, the
// preference write included when it falls due (it is coalesced).

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/settings/widgets/BehaviorPreferencesView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct World {
    BenchHome home;
    std::unique_ptr<AssistantStore> store = std::make_unique<AssistantStore>(home.environment());
};

QString longText(int characters)
{
    QString text;
    const QString line = QStringLiteral("Réponds en français, avec précision et sans détour. ");
    while (text.size() < characters)
        text += line;
    text.truncate(characters);
    return text;
}

// The behaviour page shown, its instructions editor holding 20,000
// characters, focused, the cursor at the end.
struct InstructionsPage {
    World world;
    std::unique_ptr<BehaviorPreferencesView> view;

    InstructionsPage()
    {
        world.store->setInstructions(longText(20'000));
        view = std::make_unique<BehaviorPreferencesView>(world.store.get());
        view->resize(900, 700);
        view->show();
        editor()->setFocus();
        editor()->moveCursor(QTextCursor::End);
        QCoreApplication::processEvents();
    }

    QPlainTextEdit *editor() const { return view->instructionsEditor(); }
};

// The keystroke alone, the pending write left to its timer.
void BM_InstructionsKeystroke20k(benchmark::State &state)
{
    InstructionsPage page;
    QPlainTextEdit *editor = page.editor();
    for (auto _ : state) {
        QTest::keyClick(editor, Qt::Key_A);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_InstructionsKeystroke20k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The keystroke with the preference write it would cost if it were not
// coalesced: the worst single keystroke.
void BM_InstructionsKeystrokeWithSave20k(benchmark::State &state)
{
    InstructionsPage page;
    QPlainTextEdit *editor = page.editor();
    for (auto _ : state) {
        QTest::keyClick(editor, Qt::Key_A);
        page.view->flush();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_InstructionsKeystrokeWithSave20k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
