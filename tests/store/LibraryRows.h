#pragma once

#include "tests/store/StoreFixture.h"

#include <QDir>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

// The library files of one row of a table over what the file may hold, made
// once so that every store a row compares reads the same bytes.
inline QMap<QString, QByteArray> libraryRowFiles(const QString &content)
{
    QMap<QString, QByteArray> files;
    Library earlier;
    earlier.conversations = {StoreFixture::conversation(QStringLiteral("ancienne"))};
    files.insert(QStringLiteral("Holvaner/library.json"), earlier.encode());
    if (content == QLatin1String("library") || content == QLatin1String("saved library")) {
        QList<Conversation> conversations = StoreFixture::manyConversations(40, QStringLiteral("conversation "));
        // An empty answer left by an ended process.
        conversations[3].messages.append(ChatMessage(QStringLiteral("assistant"), QString()));
        conversations[0].archived = true;
        const Project project(QStringLiteral("Projet"));
        conversations[5].projectID = project.id;
        Library library;
        library.conversations = conversations;
        library.projects = {project};
        if (content == QLatin1String("saved library"))
            library.agents = QList<AgentConfig>();
        files.insert(QStringLiteral("Zefra/library.json"), library.encode());
    } else if (content == QLatin1String("whole pages")) {
        // Read where it lies, the parser's look-ahead falls past the file's last page.
        Library library;
        library.conversations = StoreFixture::manyConversations(12, QStringLiteral("page "));
        QByteArray bytes = library.encode();
        bytes.append(QByteArray(4096 - bytes.size() % 4096, ' '));
        files.insert(QStringLiteral("Zefra/library.json"), bytes);
    } else if (content == QLatin1String("broken")) {
        files.insert(QStringLiteral("Zefra/library.json"), "{\"conversations\": [ this is not json");
    } else if (content == QLatin1String("record fault")) {
        files.insert(QStringLiteral("Zefra/library.json"),
                     R"({"conversations":[{"title":"sans id","messages":[],"updated":1}],"projects":[]})");
    } else if (content == QLatin1String("message fault")) {
        // A message without its role, behind a sound one.
        files.insert(QStringLiteral("Zefra/library.json"),
                     R"({"conversations":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"t","updated":1,)"
                     R"("messages":[{"id":"7F9619FF-8B86-D011-B42D-00C04FC964FF","role":"user","text":"a"},)"
                     R"({"id":"8F9619FF-8B86-D011-B42D-00C04FC964FF","text":"b"}]}],"projects":[]})");
    } else if (content == QLatin1String("blank")) {
        files.insert(QStringLiteral("Zefra/library.json"), "  \n");
    }
    return files;
}

inline void seedLibraryRow(StoreFixture &world, const QString &content, const QMap<QString, QByteArray> &files)
{
    world.markMigrated();
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        world.writeFile(world.xdg.dataHome() + QLatin1Char('/') + it.key(), it.value());
    if (content == QLatin1String("folder"))
        QDir().mkpath(world.libraryPath());
}

// The name of a file moved aside holds the time of the move: left out, so
// that two stores' outcomes compare.
inline QString errorWithoutTime(const AssistantStore &store)
{
    return store.errorMessage().value_or(QString()).replace(QRegularExpression(QStringLiteral("unreadable-[^ »]*")),
                                                            QStringLiteral("unreadable-…"));
}

inline QStringList dataFilesWithoutTime(StoreFixture &world)
{
    QStringList files;
    for (const QString &name : QDir(world.xdg.dataFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        files.append(name.startsWith(QLatin1String("library.json.unreadable-"))
                         ? QStringLiteral("library.json.unreadable-…")
                         : name);
    return files;
}

// What a store made of a row: compared with the store built from the file
// alone, by a store that took the launch's decode (at once or once it landed).
struct StoreOutcome {
    QList<Conversation> conversations; // automatic ones made by the store have new ids: compared without them
    QList<Project> projects;
    QList<AgentConfig> agents;
    int selected = -1;
    QString error;
    QStringList files;
    bool fileHoldsIt = false;
};

inline StoreOutcome outcomeOf(StoreFixture &world, const AssistantStore &store)
{
    StoreOutcome outcome;
    for (Conversation conversation : store.conversations()) {
        if (conversation.id == store.selectedID())
            outcome.selected = int(outcome.conversations.size());
        if (conversation.isAutomatic() && conversation.messages.isEmpty())
            conversation.id = QUuid();
        outcome.conversations.append(conversation);
    }
    outcome.projects = store.projects();
    outcome.agents = store.agents();
    outcome.error = errorWithoutTime(store);
    outcome.files = dataFilesWithoutTime(world);
    outcome.fileHoldsIt = store.generation() == store.savedGeneration();
    return outcome;
}

// The outcome of the store built from `content` alone, in a world of its own.
inline StoreOutcome plainOutcome(const QString &content, const QMap<QString, QByteArray> &files)
{
    StoreFixture world;
    seedLibraryRow(world, content, files);
    auto store = world.makeStore();
    return outcomeOf(world, *store);
}

// Fails the running test where `outcome` differs from `plain`.
inline void compareOutcomes(const StoreOutcome &outcome, const StoreOutcome &plain)
{
    QCOMPARE(outcome.error, plain.error);
    QCOMPARE(outcome.files, plain.files);
    QCOMPARE(outcome.projects, plain.projects);
    QCOMPARE(outcome.agents, plain.agents);
    QCOMPARE(outcome.selected, plain.selected);
    QCOMPARE(outcome.fileHoldsIt, plain.fileHoldsIt);
    QCOMPARE(outcome.conversations.size(), plain.conversations.size());
    for (qsizetype index = 0; index < plain.conversations.size(); ++index)
        QVERIFY2(outcome.conversations[index] == plain.conversations[index], qPrintable(QString::number(index)));
}
