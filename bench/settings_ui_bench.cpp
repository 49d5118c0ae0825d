// One keystroke in the instructions editor of the behaviour page holding
// 20,000 characters must cost under 16 ms of interface-thread time, the
// preference write included when it falls due (it is coalesced).

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/settings/widgets/BehaviorPreferencesView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct World {
    QTemporaryDir root;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    std::unique_ptr<AssistantStore> store;

    World()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + QStringLiteral("/config")));
        Preferences::resetStandard();
        AssistantStore::Environment environment;
        environment.storageFolder = root.path() + QStringLiteral("/data/Zefra");
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        store = std::make_unique<AssistantStore>(environment);
    }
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

// The keystroke alone, the pending write left to its timer.
void BM_InstructionsKeystroke20k(benchmark::State &state)
{
    World world;
    world.store->setInstructions(longText(20'000));
    BehaviorPreferencesView page(world.store.get());
    page.resize(900, 700);
    page.show();
    QPlainTextEdit *editor = page.instructionsEditor();
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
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
    World world;
    world.store->setInstructions(longText(20'000));
    BehaviorPreferencesView page(world.store.get());
    page.resize(900, 700);
    page.show();
    QPlainTextEdit *editor = page.instructionsEditor();
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        QTest::keyClick(editor, Qt::Key_A);
        page.flush();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_InstructionsKeystrokeWithSave20k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
