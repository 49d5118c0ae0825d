#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/platform/AppLanguage.h"
#include "tests/store/StoreFixture.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

namespace {

// Rows of the model, by title, with the one it shows selected marked "*".
QStringList rows(const ConversationListModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        result.append(index.data(Qt::DisplayRole).toString() +
                      (index.data(ConversationListModel::SelectedRole).toBool() ? QStringLiteral("*") : QString()));
    }
    return result;
}

QStringList titles(const QList<Conversation> &conversations)
{
    QStringList result;
    for (const Conversation &c : conversations)
        result.append(c.title);
    return result;
}

// The rows' titles, in order.
QStringList rowTitles(const ConversationListModel &model)
{
    QStringList result;
    result.reserve(model.rowCount());
    for (int row = 0; row < model.rowCount(); ++row)
        result.append(model.index(row).data(Qt::DisplayRole).toString());
    return result;
}

QStringList storeTitles(const AssistantStore &store)
{
    QStringList result;
    for (const Conversation *c : store.visibleOrder())
        result.append(c->title);
    return result;
}

// The rows shown selected.
QList<int> selectedRows(const ConversationListModel &model)
{
    QList<int> result;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row).data(ConversationListModel::SelectedRole).toBool())
            result.append(row);
    }
    return result;
}

// A conversation titled `title`, last changed at `updated`, with one message
// a text, user and assistant by turns.
Conversation listed(const QString &title, double updated, const QStringList &texts)
{
    QList<ChatMessage> messages;
    for (qsizetype i = 0; i < texts.size(); ++i)
        messages.append(ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), texts.at(i)));
    Conversation c = StoreFixture::conversation(title, messages);
    c.updated = updated;
    return c;
}

// A store over a library written in folders of its own.
struct ListWorld {
    StoreFixture files;
    std::unique_ptr<AssistantStore> store;

    explicit ListWorld(const QList<Conversation> &library, const QList<Project> &projects = {})
    {
        files.markMigrated();
        files.writeLibrary(library, projects);
        store = files.makeStore();
    }

    // The store, showing a history view, a project alone or not, a search.
    AssistantStore &showing(const QString &mode, const std::optional<QUuid> &project, const QString &search)
    {
        store->setHistoryMode(mode);
        if (project)
            store->setProjectFilter(*project);
        store->setSearch(search);
        return *store;
    }
};

} // namespace

class ConversationListModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    // The rows follow the store's list through a change to it, in its order
    // (newest first, equal dates in library order) and filters, with the
    // selection kept; the library is given in date order or not.
    void rowsFollowTheStore_data()
    {
        QTest::addColumn<QList<double>>("dates");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("projectOnly");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        // Titles c0..c5; c1 and c4 are archived, c5 trashed, c2 and c3 in the project.
        // The change adds "nouvelle" (date 2.5, in the project) and makes c0 the newest.
        QTest::newRow("newest first already")
            << QList<double>{9, 8, 7, 7, 3, 1} << "active" << false << "" << QStringList{"c0", "c2*", "c3"}
            << QStringList{"c0", "c2*", "c3", "nouvelle"};
        QTest::newRow("out of order, equal dates in library order")
            << QList<double>{1, 5, 7, 7, 3, 9} << "active" << false << "" << QStringList{"c2*", "c3", "c0"}
            << QStringList{"c0", "c2*", "c3", "nouvelle"};
        QTest::newRow("all equal") << QList<double>{4, 4, 4, 4, 4, 4} << "active" << false << ""
                                   << QStringList{"c0", "c2*", "c3"} << QStringList{"c0", "c2*", "c3", "nouvelle"};
        QTest::newRow("archive") << QList<double>{1, 2, 7, 7, 3, 9} << "archive" << false << ""
                                 << QStringList{"c4", "c1"} << QStringList{"c4", "c1"};
        QTest::newRow("trash") << QList<double>{1, 2, 7, 7, 3, 9} << "trash" << false << "" << QStringList{"c5"}
                               << QStringList{"c5"};
        QTest::newRow("project") << QList<double>{1, 2, 2, 7, 3, 9} << "active" << true << ""
                                 << QStringList{"c3", "c2*"} << QStringList{"c3", "nouvelle", "c2*"};
        QTest::newRow("search") << QList<double>{1, 2, 3, 7, 3, 9} << "active" << false << "rouge"
                                << QStringList{"c2*", "c0"} << QStringList{"c0", "c2*", "nouvelle"};
    }

    void rowsFollowTheStore()
    {
        QFETCH(QList<double>, dates);
        QFETCH(QString, mode);
        QFETCH(bool, projectOnly);
        QFETCH(QString, search);
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        const Project project(QStringLiteral("Projet"));
        QList<Conversation> library;
        for (int n = 0; n < dates.size(); ++n) {
            Conversation c = listed(QStringLiteral("c%1").arg(n), dates.at(n),
                                    {n % 2 ? QStringLiteral("vert") : QStringLiteral("rouge")});
            if (n == 1 || n == 4)
                c.archived = true;
            if (n == 5)
                c.trashedAt = 1;
            if (n == 2 || n == 3)
                c.projectID = project.id;
            library.append(c);
        }
        ListWorld world(library, {project});
        AssistantStore *store =
            &world.showing(mode, projectOnly ? std::optional<QUuid>(project.id) : std::nullopt, search);
        store->select(library.at(2).id);
        ConversationListModel model(*store);
        QCOMPARE(rows(model), before);

        Conversation added = StoreFixture::conversation(
            QStringLiteral("nouvelle"), {ChatMessage(QStringLiteral("user"), QStringLiteral("rouges"))});
        added.updated = 2.5;
        added.projectID = project.id;
        store->insertConversation(store->conversations().size(), added);
        store->updateConversation(library.at(0).id, [](Conversation &c) { c.updated = 100; });
        QCOMPARE(rows(model), after);
        // The same list the store gives as records.
        QStringList plain = rows(model);
        plain.replaceInStrings(QStringLiteral("*"), QString());
        QCOMPARE(plain, titles(store->visibleConversations()));
        QCOMPARE(model.rowOf(library.at(2).id), int(after.indexOf(QStringLiteral("c2*"))));
    }

    // A change tells the list's views only what they show differently: a
    // streamed answer's text nothing, a title its row, a new order all.
    void changesTellOnlyWhatRowsShow_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("resets");
        QTest::addColumn<QList<int>>("changedRows");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("streamed piece") << "piece" << 0 << QList<int>{} << QStringList{"c2", "c1*", "c0"};
        QTest::newRow("title") << "title" << 0 << QList<int>{1} << QStringList{"c2", "renommée*", "c0"};
        QTest::newRow("engine") << "engine" << 0 << QList<int>{1} << QStringList{"c2", "c1*", "c0"};
        QTest::newRow("newest now") << "date" << 1 << QList<int>{} << QStringList{"c1*", "c2", "c0"};
        QTest::newRow("trashed") << "trash" << 1 << QList<int>{} << QStringList{"c2", "c0"};
    }

    void changesTellOnlyWhatRowsShow()
    {
        QFETCH(QString, change);
        QFETCH(int, resets);
        QFETCH(QList<int>, changedRows);
        QFETCH(QStringList, after);
        QList<Conversation> library;
        for (int n = 0; n < 3; ++n)
            library.append(listed(QStringLiteral("c%1").arg(n), n, {QStringLiteral("Bonjour"), QStringLiteral("Une")}));
        ListWorld world(library);
        AssistantStore *store = world.store.get();
        const QUuid id = library.at(1).id;
        store->select(id);
        ConversationListModel model(*store);
        QCOMPARE(rows(model), (QStringList{"c2", "c1*", "c0"}));
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        store->updateConversation(id, [&change](Conversation &c) {
            if (change == QLatin1String("piece"))
                c.messages.last().text.append(QStringLiteral(" réponse qui s’allonge"));
            else if (change == QLatin1String("title"))
                c.title = QStringLiteral("renommée");
            else if (change == QLatin1String("engine"))
                c.engine = QStringLiteral("claude");
            else if (change == QLatin1String("date"))
                c.updated = 10;
            else if (change == QLatin1String("trash"))
                c.trashedAt = 1;
        });

        QCOMPARE(rows(model), after);
        QCOMPARE(reset.size(), resets);
        QList<int> touched;
        for (const QList<QVariant> &signal : std::as_const(changed)) {
            const int first = signal.at(0).toModelIndex().row();
            const int last = signal.at(1).toModelIndex().row();
            for (int row = first; row <= last; ++row)
                touched.append(row);
        }
        QCOMPARE(touched, changedRows);
        if (change == QLatin1String("engine"))
            QCOMPARE(model.index(1).data(ConversationListModel::EngineRole).toString(), QStringLiteral("claude"));
    }

    // A library large enough that its list is not read on this thread: the
    // rows follow an import of thousands in the store's order and filters,
    // the selection kept, and changes made while the list is read show too.
    void largeListFollowsTheStore_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("projectOnly");
        QTest::addColumn<QString>("search");
        QTest::newRow("active") << "active" << false << "";
        QTest::newRow("archive") << "archive" << false << "";
        QTest::newRow("project") << "active" << true << "";
        QTest::newRow("search") << "active" << false << "rouge";
    }

    void largeListFollowsTheStore()
    {
        QFETCH(QString, mode);
        QFETCH(bool, projectOnly);
        QFETCH(QString, search);
        const Project project(QStringLiteral("Projet"));
        // Dates out of order; a tenth archived, a tenth in the project.
        const auto make = [&project](const QString &title, int n, double updated) {
            Conversation c = listed(title, updated, {n % 2 ? QStringLiteral("vert") : QStringLiteral("rouge")});
            c.archived = n % 10 == 3;
            if (n % 10 == 7)
                c.projectID = project.id;
            return c;
        };
        const int count = 2500;
        QList<Conversation> library;
        for (int n = 0; n < count; ++n)
            library.append(make(QStringLiteral("c%1").arg(n), n, double((n * 7919) % count)));
        ListWorld world(library, {project});
        AssistantStore *store =
            &world.showing(mode, projectOnly ? std::optional<QUuid>(project.id) : std::nullopt, search);
        const QList<const Conversation *> shown = store->visibleOrder();
        QVERIFY(shown.size() > 20);
        const QUuid selected = shown.at(3)->id;
        const QUuid renamed = shown.at(5)->id;
        const QUuid trashed = shown.at(8)->id;
        store->select(selected);
        ConversationListModel model(*store);
        QTRY_COMPARE(rowTitles(model), storeTitles(*store));

        // The import: as many again, dated between the others.
        QList<Conversation> imported = store->conversations();
        for (int n = 0; n < count; ++n)
            imported.append(make(QStringLiteral("i%1").arg(n), n, n + 0.5));
        store->setConversations(imported);
        // Before the rows of the import are in.
        store->updateConversation(renamed, [](Conversation &c) { c.title = QStringLiteral("renommée"); });
        store->updateConversation(trashed, [](Conversation &c) { c.trashedAt = 1; });
        Conversation added = make(QStringLiteral("nouvelle"), 7, 5000);
        store->insertConversation(0, added);

        QTRY_COMPARE(rowTitles(model), storeTitles(*store));
        QVERIFY(rowTitles(model).contains(QStringLiteral("renommée")));
        QCOMPARE(model.rowOf(trashed), -1);
        QCOMPARE(model.rowOf(added.id), int(storeTitles(*store).indexOf(QStringLiteral("nouvelle"))));
        if (search.isEmpty() && mode == QLatin1String("active"))
            QCOMPARE(model.rowOf(added.id), 0);
        QCOMPARE(selectedRows(model), QList<int>{model.rowOf(selected)});

        // A rename alone: its row is told, the list is not reset.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        store->updateConversation(renamed, [](Conversation &c) { c.title = QStringLiteral("encore"); });
        const int row = model.rowOf(renamed);
        QTRY_COMPARE(model.index(row).data(Qt::DisplayRole).toString(), QStringLiteral("encore"));
        QCOMPARE(rowTitles(model), storeTitles(*store));
        QCOMPARE(reset.size(), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), row);
    }

    // Typing in the search of a large library: the list is searched on a
    // worker, not on this thread, and gives what the store's own search
    // gives, with the selection kept, keystroke after keystroke.
    void largeSearchIsReadOnAWorker_data()
    {
        QTest::addColumn<QStringList>("keystrokes");
        QTest::newRow("a word") << QStringList{"rouge"};
        QTest::newRow("typed on, then cleared") << QStringList{"r", "ro", "rou", "rouges", "rouge", ""};
        QTest::newRow("a title") << QStringList{"c12"};
    }

    void largeSearchIsReadOnAWorker()
    {
        QFETCH(QStringList, keystrokes);
        QList<Conversation> library;
        const int count = 2500;
        for (int n = 0; n < count; ++n) {
            library.append(listed(QStringLiteral("c%1").arg(n), double((n * 7919) % count),
                                  {n % 3 ? QStringLiteral("vert") : QStringLiteral("rouge"),
                                   n % 5 ? QStringLiteral("bleu") : QStringLiteral("rouges")}));
        }
        ListWorld world(library);
        AssistantStore *store = world.store.get();
        const QUuid selected = library.at(9).id;
        store->select(selected);
        ConversationListModel model(*store);
        QTRY_COMPARE(rowTitles(model), storeTitles(*store));
        // The store's own search lists more as its background fold goes on.
        QTRY_VERIFY_WITH_TIMEOUT(!store->isFolding(), 60000);
        for (const QString &text : keystrokes) {
            store->setSearch(text);
            QVERIFY(model.rebuilding());
        }
        QTRY_VERIFY(!model.rebuilding());
        QCOMPARE(rowTitles(model), storeTitles(*store));
        QVERIFY(!rowTitles(model).isEmpty());
        const int row = model.rowOf(selected);
        QCOMPARE(selectedRows(model), row < 0 ? QList<int>{} : QList<int>{row});
    }

    // While a large list is rebuilt on its worker, a change in the store
    // (a streamed piece) copies none of its records on this thread.
    void rebuildHoldsNoRecordsOfTheStore()
    {
        QList<Conversation> library;
        for (int n = 0; n < 2500; ++n)
            library.append(listed(QStringLiteral("c%1").arg(n), double(n), {QStringLiteral("vert")}));
        ListWorld world(library);
        AssistantStore *store = world.store.get();
        ConversationListModel model(*store);
        QTRY_COMPARE(rowTitles(model), storeTitles(*store));
        QTRY_VERIFY_WITH_TIMEOUT(!store->isFolding(), 60000);
        // The rebuild is held on its worker once its rows are made.
        QSemaphore rebuilding;
        QSemaphore resume;
        model.setPreparation([&rebuilding, &resume] {
            return ConversationListModel::TitleWork([&rebuilding, &resume](const QList<QString> &) {
                rebuilding.release();
                resume.acquire();
                return std::function<void()>();
            });
        });
        const QUuid first = store->conversations().first().id;
        store->updateConversation(first, [](Conversation &c) { c.updated = 9000; });
        QVERIFY(model.rebuilding());
        rebuilding.acquire();

        const Conversation *records = store->conversations().constData();
        store->updateConversation(store->conversations().last().id,
                                  [](Conversation &c) { c.title = QStringLiteral("pendant"); });
        QCOMPARE(store->conversations().constData(), records);
        resume.release(2);
        QTRY_VERIFY(!model.rebuilding());
        QTRY_COMPARE(rowTitles(model), storeTitles(*store));
        QVERIFY(rowTitles(model).contains(QStringLiteral("pendant")));
    }
};

QTEST_MAIN(ConversationListModelTest)
#include "ConversationListModelTest.moc"
