// Not a test: draws the dialogue balloon beside the pet in each of its
// states and saves one picture per state into a folder. Run under xvfb-run:
//   companion_dialogue_showcase <folder>
#include "tests/agents/AgentsTestSupport.h"

#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/widgets/CompanionDialogueView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QToolButton>

namespace {

// Builds the data of one streamed chunk, {"choices":[{"delta":{"content":"..."}}]}. The compact
// form keeps it on one line, since a line break would end the data field of a server-sent event.
QByteArray piece(const QString &text)
{
    return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}})
        .toJson(QJsonDocument::Compact);
}

// A plain desktop behind the panels.
class Backdrop : public QWidget {
public:
    // Without a frame, the widget fills exactly the geometry it is given, and no title bar shows
    // in the pictures.
    explicit Backdrop(bool dark) : m_dark(dark) { setWindowFlag(Qt::FramelessWindowHint); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, m_dark ? QColor(38, 48, 62) : QColor(214, 226, 236));
        gradient.setColorAt(1, m_dark ? QColor(18, 22, 30) : QColor(176, 196, 210));
        painter.fillRect(rect(), gradient);
    }

private:
    bool m_dark;
};

// Scenes are written as aggregates, so the order of the fields matters and those left out keep
// their defaults. The first scene gives only a name and a position: light desktop, system
// appearance, compact, local model, no memory.
struct Scene {
    // Becomes the file name, so two scenes with the same name would overwrite each other's
    // picture.
    QString name;
    QPointF pet;          // y-up origin of the pet
    // Colours the backdrop only. The appearance below sets the application's own theme, so a dark
    // balloon can be shown on a light desktop.
    bool darkDesktop = false;
    QString appearance = QStringLiteral("system");
    bool expanded = false;
    // An empty state takes none of the branches in main and shows the dialogue as it opens;
    // "entering" only shortens the wait before the picture.
    QString state; // listening, streaming, thinking, error, conversation, menu
    QString engine = QStringLiteral("apple");
    bool memory = false;
    bool fullMemory = false; // 22 remembered messages of 3,900 characters
};

} // namespace

int main(int argc, char **argv)
{
    // QApplication takes argc by reference and removes the options it knows, so the check that
    // follows counts only what is left for this program.
    QApplication application(argc, argv);
    if (argc < 2)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    TempXdg xdg;
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    Engines engines;
    // One server and these two connections serve all scenes; the scenes that choose claude or gpt
    // rely on them.
    engines.scriptLocalModel(16384);
    engines.connect(QStringLiteral("claude"));
    engines.connect(QStringLiteral("gpt"));

    const QList<Scene> scenes{
        {QStringLiteral("compact-listening-bottom-light"), {600, 40}},
        {QStringLiteral("compact-streaming-right-light"), {1000, 690}, false, "system", false, "streaming"},
        {QStringLiteral("compact-thinking-left-dark-desktop"), {40, 690}, true, "system", false, "thinking"},
        {QStringLiteral("compact-error-bottom-dark"), {600, 40}, true, "dark", false, "error"},
        {QStringLiteral("expanded-conversation-bottom-light"), {600, 20}, false, "system", true, "conversation",
         "claude", true},
        {QStringLiteral("expanded-menu-right-dark"), {1100, 500}, true, "dark", true, "menu", "gpt", true},
        {QStringLiteral("expanded-apple-left-appearance-dark-on-light"), {40, 500}, false, "dark", true,
         "conversation", "apple", false},
        {QStringLiteral("expanded-streaming-light"), {600, 20}, false, "light", true, "streaming"},
        {QStringLiteral("compact-entering"), {600, 40}, false, "light", false, "entering"},
        {QStringLiteral("compact-streaming-full-memory"), {600, 40}, false, "light", false, "streaming", "apple", true,
         true},
        {QStringLiteral("expanded-streaming-full-memory"), {600, 20}, false, "light", true, "streaming", "apple", true,
         true},
        {QStringLiteral("expanded-streaming-full-memory-dark"), {1000, 300}, true, "dark", true, "streaming", "apple",
         true, true},
    };

    // Each scene gets its own folder, preferences, memory file and companion, so nothing said or
    // set in one shows in the next. Only the engines and the standard preferences are shared.
    for (const Scene &scene : scenes) {
        QTemporaryDir dir;
        // The theme is read from the standard preferences, so it is set and refreshed before any
        // window of the scene is created.
        Preferences::standard().set(QStringLiteral("appearance"), scene.appearance);
        TavrelAppearance::shared().refresh();
        Backdrop backdrop(scene.darkDesktop);
        backdrop.setGeometry(application.primaryScreen()->geometry());
        // Shown before the companion, so that the pet and the balloon open above it.
        backdrop.show();
        QTest::qWait(100);

        Preferences preferences(dir.filePath(QStringLiteral("preferences.json")));
        preferences.update({{"companionEnabled", true}, {"companionX", scene.pet.x()}, {"companionY", scene.pet.y()},
                            {"companionMemoryEnabled", true}});
        const QString memory = dir.filePath(QStringLiteral("memory.json"));
        // These scenes need an earlier conversation. It is saved to the file before the companion
        // is constructed with that path.
        if (scene.state == QLatin1String("conversation") || scene.state == QLatin1String("menu") ||
            scene.state == QLatin1String("error")) {
            // The texts mix Markdown, literal HTML tags and a %@ mark, so the picture shows
            // whether each is rendered or left as typed.
            QList<CompanionMessage> messages{
                {QUuid::createUuid(), "user", "Peux-tu me rappeler ce que j’ai noté hier ?", scene.engine},
                {QUuid::createUuid(), "assistant",
                 "Bien sûr ! Vous aviez noté :\n\n- **acheter du thé** vert\n- relire le *chapitre 3*\n- appeler "
                 "`Lucie` à 18 h\n\nVoir aussi [la documentation](https://example.org).",
                 scene.engine},
                {QUuid::createUuid(), "user", "Merci, et <b>ceci</b> reste tel quel ? %@", scene.engine},
                {QUuid::createUuid(), "assistant", "Oui : `<b>ceci</b>` et %@ restent affichés tels quels.",
                 scene.engine}};
            CompanionMemoryFile::save(CompanionMemory{QString(), messages}, memory);
        }
        if (scene.fullMemory) {
            const QString words = QStringLiteral(
                "Le compagnon se souvient de **cette** conversation, de ses *détails* et d’un `extrait` ; il répond "
                "brièvement, avec [un lien](https://example.org) parfois, et une image ![icône](/usr/share/icons/x.png). ");
            QList<CompanionMessage> messages;
            // 22 messages of 3,900 characters make 85,800, far above the 16384 of context scripted
            // above. Even indexes are the user's, so the list ends with an assistant message and
            // the new question follows naturally.
            for (int index = 0; index < 22; ++index) {
                QString text = QStringLiteral("Souvenir %1. ").arg(index + 1);
                while (text.size() < 3900)
                    text += words;
                // The loop overshoots and the cut brings each text to exactly 3,900 characters,
                // possibly in the middle of a Markdown mark.
                text.truncate(3900);
                messages.append({QUuid::createUuid(), index % 2 ? "assistant" : "user", text, scene.engine});
            }
            CompanionMemoryFile::save(CompanionMemory{QStringLiteral("Aime le thé."), messages}, memory);
        }
        ScriptedDesktopPresence desktop;
        desktop.screenList = {{QStringLiteral("Xvfb"), application.primaryScreen()->geometry(),
                               application.primaryScreen()->geometry()}};
        ScriptedSessionEvents session;
        TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
        // The options hold bare pointers to the objects declared above. The companion is declared
        // after them, so it is destroyed first.
        TavrelCompanion::Options options;
        options.preferences = &preferences;
        options.memoryPath = memory;
        options.privacy = &privacy;
        options.sessionEvents = &session;
        options.desktop = &desktop;
        TavrelCompanion companion(options);
        companion.show();
        // Memory is enabled in the preferences of every scene; those without it switch it off
        // here, once the companion is shown.
        if (!scene.memory)
            companion.setMemoryEnabled(false);
        if (scene.memory && companion.messages().isEmpty())
            companion.setNotes(QStringLiteral("Aime le thé."));
        companion.openDialogue();
        companion.chooseDialogueEngine(scene.engine);
        if (scene.expanded)
            companion.expandDialogue();
        if (scene.state == QLatin1String("streaming")) {
            // Queued before the question is sent. The stream has neither a closing chunk nor
            // [DONE], so the picture is taken of an answer still under way.
            engines.server.enqueue(
                "POST", QStringLiteral("/v1/chat/completions"),
                LoopbackHttpServer::Reply::serverSentEvents(
                    QList<QByteArray>{piece("Bonjour ! Je regarde ça tout de suite, "),
                                      piece("voici ce que je peux vous dire pour l’instant…"), piece(" encore")},
                    4000));
            companion.setDraft(QStringLiteral("Que peux-tu faire ?"));
            companion.sendDialogue();
            // Waits for the first text for up to 10 seconds. The result is not used: the picture
            // is taken either way.
            QTest::qWaitFor([&] { return !companion.messages().last().text.isEmpty(); }, 10000);
        } else if (scene.state == QLatin1String("thinking")) {
            // A reply that stalls keeps the dialogue waiting, with no text to replace the thinking
            // state.
            engines.server.enqueue("POST", QStringLiteral("/v1/chat/completions"),
                                   LoopbackHttpServer::Reply::stalled());
            companion.setDraft(QStringLiteral("Tu es là ?"));
            companion.sendDialogue();
        } else if (scene.state == QLatin1String("error")) {
            // Set directly, without sending a question, so the picture does not depend on a real
            // failure.
            companion.setError(QStringLiteral("Ce service n’est pas connecté. Choisissez le modèle local ou un service actif."));
        } else if (scene.expanded) {
            companion.setDraft(QStringLiteral("Et demain ?"));
        }
        // Entering: caught while it grows and rises (no compositor here, so
        // the fade itself does not show).
        QTest::qWait(scene.state == QLatin1String("entering") ? 60 : 600);
        QMenu *menu = nullptr;
        if (scene.state == QLatin1String("menu") && companion.bubble()) {
            auto *button = companion.bubble()->findChild<QToolButton *>(QStringLiteral("companionEngineMenu"));
            menu = button->menu();
            // popup() returns at once, where exec() would block until the menu closes; the wait
            // after it lets the menu be drawn.
            menu->popup(button->mapToGlobal(QPoint(0, button->height())));
            QTest::qWait(400);
        }
        // United with an empty rectangle, a rectangle stays as it is, so a missing panel or menu
        // adds nothing. The 40 pixel margin is then clipped to the screen: a left edge at 20 would
        // become -20 and ends at 0.
        const QRect area = (companion.petPanel() ? companion.petPanel()->frameGeometry() : QRect())
                               .united(companion.bubble() ? companion.bubble()->frameGeometry() : QRect())
                               .united(menu ? menu->frameGeometry() : QRect())
                               .adjusted(-40, -40, 40, 40)
                               .intersected(application.primaryScreen()->geometry());
        // Grabs the screen rather than one widget, so that the backdrop, the pet, the balloon and
        // the menu appear together as they overlap.
        const QPixmap shot = application.primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        shot.save(folder + QLatin1Char('/') + scene.name + QStringLiteral(".png"));
        // The menu belongs to a button inside the balloon, so it is closed before the companion
        // stops.
        if (menu)
            menu->hide();
        companion.stop();
    }
    return 0;
}
