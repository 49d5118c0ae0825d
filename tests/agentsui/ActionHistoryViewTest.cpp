/*
 * Checks the action history view against a journal whose content follows from each entry's index,
 * so that the expected counts can be worked out by arithmetic. writeJournal() puts the entries on
 * disk and drops the shared history, the view then loads them, and the helpers drive its widgets
 * by object name and read the rows back from its model. An AgentsUiWorld must exist before the
 * journal is written, and the journal must be written before the view is created. Further tests
 * cover the empty journal, a failing write and the texts of badges and dates.
 */
#include "AgentsUiFixture.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryModel.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryView.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTest>

namespace {

// Entry i of the journal: three actions, two providers (one no engine),
// a target except for every tenth, and the statuses in turn.
TavrelActionRecord entry(int i)
{
    // The cycles of 3, 2, 10 and 4 overlap, which gives the filters distinct counts. Entry 12, for
    // example, is a readFile by Claude on note-12.txt with status success, while entry 30 has no
    // target and is cancelled.
    static const char *actions[] = {"readFile", "runCommand", "openURL"};
    TavrelActionRecord record;
    // Start times grow by 60 per entry, so no two are equal and the highest index is the newest.
    record.started = 760000000 + i * 60;
    record.finished = record.started + 2;
    record.action = QString::fromLatin1(actions[i % 3]);
    record.provider = i % 2 == 0 ? QStringLiteral("Claude") : QStringLiteral("Mistral");
    record.target = i % 10 == 0 ? QString() : QStringLiteral("note-%1.txt").arg(i);
    record.authorization = QStringLiteral("once");
    switch (i % 4) {
    case 0:
        record.status = QStringLiteral("success");
        break;
    case 1:
        record.status = QStringLiteral("failure");
        break;
    case 2:
        record.status = QStringLiteral("cancelled");
        break;
    default:
        // The fourth group is split again: 3 and 11 are running, 7 and 15 are interrupted. Neither
        // status has a filter of its own in the picker, so these entries turn up under "all" only.
        record.status = i % 8 == 3 ? QStringLiteral("running") : QStringLiteral("interrupted");
        break;
    }
    return record;
}

// A real "actions.json" of `count` entries in the data folder, read afresh.
QList<TavrelActionRecord> writeJournal(const AgentsUiWorld &world, int count)
{
    QList<TavrelActionRecord> records;
    QJsonArray array;
    for (int i = 0; i < count; ++i) {
        // The records are kept as well as written, because the tests compare the ids in the view
        // with the ids created here.
        records.append(entry(i));
        array.append(records.last().toJson());
    }
    QDir().mkpath(world.xdg.dataFolder());
    QFile file(world.xdg.dataFolder() + QStringLiteral("/actions.json"));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the journal");
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    file.close();
    // Without this, a history that was already loaded would go on showing its old entries instead
    // of the new file.
    TavrelActionHistory::resetShared();
    return records;
}

// Counts the rows left after filtering, since the model of the list does the filtering itself.
int shown(TavrelActionHistoryView &view)
{
    return part<QListView>(&view, "historyList")->model()->rowCount();
}

const TavrelActionRecord *row(TavrelActionHistoryView &view, int index)
{
    // The cast is unchecked: it holds only while the list uses the history model directly, with no
    // proxy model in between.
    auto *model = static_cast<TavrelActionHistoryModel *>(part<QListView>(&view, "historyList")->model());
    return model->record(model->index(index));
}

void filterBy(TavrelActionHistoryView &view, const QString &status)
{
    auto *picker = part<QComboBox>(&view, "historyStatus");
    // Picks by the data of the item, not by its French label. An unknown status gives index -1,
    // which clears the selection.
    picker->setCurrentIndex(picker->findData(status));
}

} // namespace

class ActionHistoryViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statusFilter_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("newest");
        // Of the indexes 0 to 999, each remainder modulo 4 occurs 250 times. The newest success is
        // 996 (remainder 0), the newest failure 997 and the newest cancelled one 998; 999 is
        // interrupted and so is first only under "all".
        QTest::newRow("Tous, running and interrupted included") << "all" << 1000 << 999;
        QTest::newRow("Effectuées") << "success" << 250 << 996;
        QTest::newRow("Refusées ou annulées") << "cancelled" << 250 << 998;
        QTest::newRow("Échecs") << "failure" << 250 << 997;
    }

    void statusFilter()
    {
        QFETCH(QString, status);
        QFETCH(int, count);
        QFETCH(int, newest);
        AgentsUiWorld world;
        const QList<TavrelActionRecord> records = writeJournal(world, 1000);
        TavrelActionHistoryView view;
        QCOMPARE(part<QComboBox>(&view, "historyStatus")->count(), 4);
        filterBy(view, status);
        QCOMPARE(shown(view), count);
        QCOMPARE(row(view, 0)->id, records.at(newest).id);
        // Strictly newer than the next row: equal times would fail too, but the journal has none.
        for (int index = 1; index < shown(view); ++index)
            QVERIFY(row(view, index - 1)->started > row(view, index)->started);
        if (status != QLatin1String("all")) {
            for (int index = 0; index < shown(view); ++index)
                QCOMPARE(row(view, index)->status, status);
        }
    }

    void search_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("count");
        // The word is in the title of readFile, which is every third entry: 0, 3, up to 999, so
        // 334. With status success the index must be a multiple of 12: 0 to 996, so 84.
        QTest::newRow("word of a title, any case") << "FICHIER"
                                                   << "all" << 334;
        QTest::newRow("with a status") << "fichier"
                                       << "success" << 84;
        // Matches note-12 and note-121 to note-129. Entry 120 is a multiple of ten and has no
        // target, which leaves 10 and not 11.
        QTest::newRow("target part") << "note-12"
                                     << "all" << 10;
        QTest::newRow("provider") << "mistral"
                                  << "all" << 500;
        // Needs a runCommand (remainder 1 modulo 3) by Claude (even index), so 4, 10, up to 994:
        // 166 entries. The match spans the space between title and provider.
        QTest::newRow("across title and provider") << "commande claude"
                                                   << "all" << 166;
        QTest::newRow("a blank matches all") << " "
                                             << "all" << 1000;
        QTest::newRow("status texts are not searched") << "Effectuée"
                                                       << "all" << 0;
        QTest::newRow("authorisation texts are not searched") << "ponctuelle"
                                                              << "all" << 0;
    }

    void search()
    {
        QFETCH(QString, search);
        QFETCH(QString, status);
        QFETCH(int, count);
        AgentsUiWorld world;
        writeJournal(world, 1000);
        TavrelActionHistoryView view;
        // isVisible() is false for any child of a window that was never shown, so the visibility
        // checks below depend on this call.
        view.show();
        filterBy(view, status);
        auto *field = part<QLineEdit>(&view, "historySearch");
        // Typed where QTest can type it (ASCII), set otherwise.
        bool ascii = true;
        for (const QChar c : search)
            ascii = ascii && c.unicode() < 0x80;
        if (ascii)
            QTest::keyClicks(field, search);
        else
            field->setText(search);
        QCOMPARE(field->text(), search);
        QCOMPARE(shown(view), count);
        // The placeholder and the list take turns: exactly one of them is visible, depending on
        // the count.
        QCOMPARE(part<QWidget>(&view, "historyPlaceholder")->isVisible(), count == 0);
        QCOMPARE(part<QListView>(&view, "historyList")->isVisible(), count > 0);
        for (int index = 0; index < shown(view); ++index) {
            const TavrelActionRecord *entry = row(view, index);
            // The same text the search is expected to look through: title, provider and target
            // joined by spaces, without status or authorisation.
            const QString text = entry->title() + QLatin1Char(' ') + entry->provider + QLatin1Char(' ') + entry->target;
            QVERIFY(text.contains(search, Qt::CaseInsensitive));
        }
    }

    void emptyJournalShowsThePlaceholder()
    {
        AgentsUiWorld world;
        TavrelActionHistoryView view;
        view.show();
        QCOMPARE(shown(view), 0);
        QVERIFY(part<QWidget>(&view, "historyPlaceholder")->isVisible());
        QCOMPARE(part<QLabel>(&view, "historyPlaceholderTitle")->text(), QStringLiteral("Aucune action à afficher"));
        QVERIFY(!part<QLabel>(&view, "historyError")->isVisible());
    }

    void followsTheJournalAndItsError()
    {
        AgentsUiWorld world;
        writeJournal(world, 1000);
        TavrelActionHistoryView view;
        view.show();
        TavrelActionHistory &journal = TavrelActionHistory::shared();

        // The data folder turns into a file: the next write fails.
        QVERIFY(QDir(world.xdg.dataFolder()).removeRecursively());
        QFile blocker(world.xdg.dataFolder());
        // An ordinary file now has the name of the folder, so actions.json cannot be created
        // beneath it.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QUuid id = journal.begin(ComputerAction::screenshot, QStringLiteral("GPT"), QString());
        // The failed write does not lose the new entry: it is in first place, and the count stays
        // at 1000 because an older entry has made room.
        QCOMPARE(shown(view), 1000);
        QCOMPARE(row(view, 0)->id, id);
        QCOMPARE(row(view, 0)->status, QStringLiteral("running"));
        auto *error = part<QLabel>(&view, "historyError");
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("L’historique des actions n’a pas pu être enregistré."));

        // With the blocker gone the folder can be created again, so the write made by finish()
        // succeeds and the error disappears.
        QVERIFY(QFile::remove(world.xdg.dataFolder()));
        journal.finish(id, QStringLiteral("success"), QStringLiteral("fullAccess"));
        QCOMPARE(row(view, 0)->status, QStringLiteral("success"));
        QVERIFY(!error->isVisible());
    }

    void badgeAndDate()
    {
        // Known provider names map to engine identifiers, "Local" to "apple". A name without an
        // engine, and one that is already an identifier, come back unchanged.
        QCOMPARE(TavrelActionHistoryView::badgeEngine(QStringLiteral("Claude")), QStringLiteral("claude"));
        QCOMPARE(TavrelActionHistoryView::badgeEngine(QStringLiteral("Local")), QStringLiteral("apple"));
        QCOMPARE(TavrelActionHistoryView::badgeEngine(QStringLiteral("Mistral")), QStringLiteral("Mistral"));
        QCOMPARE(TavrelActionHistoryView::badgeEngine(QStringLiteral("claude")), QStringLiteral("claude"));
        // Created before the date is formatted, since the expected month name is French.
        AgentsUiWorld world;
        const QDateTime moment(QDate(2025, 3, 14), QTime(9, 26), Qt::LocalTime);
        const QString text = TavrelActionHistoryView::startedText(RecordDate::fromDateTime(moment));
        QVERIFY2(text.startsWith(QStringLiteral("14 mars 2025")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("09:26")), qPrintable(text));
    }
};

QTEST_MAIN(ActionHistoryViewTest)
#include "ActionHistoryViewTest.moc"
