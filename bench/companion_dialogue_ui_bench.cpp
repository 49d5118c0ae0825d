// Interface-thread time of one streamed partial of a companion reply, with no
// memory and with a full one (22 remembered messages of 3,900 characters) on
// screen: the
// partial handed to the controller, the balloon's redraw of that frame and
// its painting. Every partial is given a frame of its own, the worst case
// (partials arriving faster are shown together). Target: under 4 ms in both
// layouts, however long the reply has grown.

#include "Tavrel/companion/CompanionDialogueServing.h"
#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/widgets/CompanionDialogueView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/services/TavrelPrivacy.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Answers with whatever the benchmark hands out, until it is stopped.
class HeldReply : public CompanionDialogueServing {
public:
    QList<AIEngine> providers() const override { return {AIEngine(AIEngine::localModel)}; }
    bool available(const QString &) const override { return true; }
    QCoro::Task<void> generate(CompanionDialogueRequest, PartialHandler onPartial, Cancellation::Token token) override
    {
        partial = std::move(onPartial);
        co_await Async::delay(24h, token);
    }

    PartialHandler partial;
};

QString paragraph(int characters, int seed)
{
    const QString words = QStringLiteral(
        "Le compagnon se souvient de **cette** conversation, de ses *détails* et d’un `extrait` de code ; "
        "il répond en français, brièvement, avec [un lien](https://example.org) de temps en temps. ");
    QString text = QStringLiteral("Souvenir %1. ").arg(seed);
    while (text.size() < characters)
        text += words;
    text.truncate(characters);
    return text;
}

struct World {
    QTemporaryDir root;
    std::unique_ptr<Preferences> preferences;
    TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
    HeldReply service;
    std::unique_ptr<TavrelCompanion> companion;
    std::unique_ptr<CompanionDialogueView> view;
    QTimer *frame = nullptr;

    World(bool expanded, int remembered)
    {
        preferences = std::make_unique<Preferences>(root.filePath(QStringLiteral("preferences.json")));
        preferences->set(QStringLiteral("companionEnabled"), true);
        preferences->set(QStringLiteral("companionMemoryEnabled"), true);
        const QString memory = root.filePath(QStringLiteral("Companion/memory.json"));
        QList<CompanionMessage> messages;
        for (int index = 0; index < remembered; ++index)
            messages.append(CompanionMessage{QUuid::createUuid(),
                                             index % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                             paragraph(3900, index), QStringLiteral("apple")});
        CompanionMemoryFile::save(CompanionMemory{QString(), messages}, memory);
        TavrelCompanion::Options options;
        options.preferences = preferences.get();
        options.memoryPath = memory;
        options.monitor = false;
        options.privacy = &privacy;
        options.dialogue = &service;
        companion = std::make_unique<TavrelCompanion>(options);
        companion->show();
        companion->openDialogue();
        if (expanded)
            companion->expandDialogue();
        view = std::make_unique<CompanionDialogueView>(*companion);
        view->resize(expanded ? 390 : 290, expanded ? 440 : 174);
        view->show();
        // Every partial gets its own frame.
        frame = view->findChild<QTimer *>(QStringLiteral("companionReplyFrame"));
        frame->setInterval(0);
        companion->setDraft(QStringLiteral("Raconte-moi tout."));
        companion->sendDialogue();
        QCoreApplication::processEvents();
        service.partial(QStringLiteral("Alors"));
        QCoreApplication::processEvents();
    }

    ~World()
    {
        companion->stopReply();
        QCoreApplication::processEvents();
    }
};

// Pieces of 20 characters from `from` to the reply's 3,900, then again.
void streamedPartial(benchmark::State &state, bool expanded, qsizetype from = 20)
{
    World world(expanded, int(state.range(0)));
    const QString reply = paragraph(3900, 99);
    world.service.partial(reply.left(from));
    QCoreApplication::processEvents();
    qsizetype length = from;
    for (auto _ : state) {
        length = length >= reply.size() ? from : length + 20;
        world.service.partial(reply.left(length));
        while (world.frame->isActive())
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
}

void BM_StreamedPartialCompact(benchmark::State &state)
{
    streamedPartial(state, false);
}
BENCHMARK(BM_StreamedPartialCompact)->Arg(0)->Arg(22)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StreamedPartialExpanded(benchmark::State &state)
{
    streamedPartial(state, true);
}
BENCHMARK(BM_StreamedPartialExpanded)->Arg(0)->Arg(22)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The end of a long reply only (3,700 to 3,900 characters in one paragraph):
// the piece's cost must not grow with what came before.
void BM_StreamedPartialExpandedLongReply(benchmark::State &state)
{
    streamedPartial(state, true, 3700);
}
BENCHMARK(BM_StreamedPartialExpandedLongReply)->Arg(22)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
