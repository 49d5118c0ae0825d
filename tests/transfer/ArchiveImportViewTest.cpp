/*
 * Drives the archive import window from the outside: a test writes an export file, has the preset
 * file panel hand it over, clicks the view's own buttons, then looks at both the view and the
 * store. Reading and importing go on after the click that starts them, so checks made right after
 * a click see the state it left, while QTRY checks wait for the end. The window is opened, looked
 * up and closed under one string key, which has to stay the same throughout. The fixture and the
 * panels are rebuilt before a test function or data row and must exist before the helpers run.
 */
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"
#include "tests/store/StoreFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <zip.h>

namespace {

// Opens the window under the key that cleanup() closes and gives back the view built for it. The
// pointer does not own the view: closing the window deletes it, so tests that outlive the window
// keep the result in a QPointer.
ArchiveImportView *openArchiveWindow(AssistantStore *store)
{
    // Filled in by the lambda below through a reference to this local, so the factory has to run
    // before open() returns. Were it not run, the result would be null.
    QPointer<ArchiveImportView> view;
    ZefraWindows::open(QStringLiteral("ArchiveImportView"), QStringLiteral("Importer depuis ChatGPT"), {650, 600}, {},
                       [store, &view] {
                           view = new ArchiveImportView(store);
                           return view.data();
                       });
    return view;
}

// Our own export form: conversations "Réunion", "Voyage", "Budget", and one
// project when asked.
QByteArray ownExport(bool withProject)
{
    // "Budget" names project p1 in both forms, so without the project the file holds a reference
    // to a project it does not define. It still counts as one of the three conversations.
    QByteArray json = R"({"conversations":[
        {"id":"c1","title":"Réunion","messages":[{"role":"user","text":"a"}]},
        {"id":"c2","title":"Voyage","messages":[{"role":"user","text":"b"}]},
        {"id":"c3","title":"Budget","messages":[{"role":"user","text":"c"}],"projectID":"p1"}],
        "projects":[)";
    if (withProject)
        json += R"({"id":"p1","name":"Alpha","instructions":""})";
    // Closes the projects array and the root object. Without the project the array is left empty,
    // as "projects":[], and the text is still valid JSON.
    json += "]}";
    return json;
}

// Writes a ZIP archive with a single entry, whose name may contain folders. An archive already at
// the path is replaced.
void writeZip(const QString &path, const QByteArray &name, const QByteArray &content)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(archive);
    // libzip releases this buffer with free(), so it must come from malloc. At least one byte is
    // asked for, because malloc(0) may return null.
    void *copy = ::malloc(size_t(std::max<qsizetype>(content.size(), 1)));
    ::memcpy(copy, content.constData(), size_t(content.size()));
    // The last argument, 1, hands the buffer over to libzip. It must not be freed here, and it has
    // to outlive this call since the content is read only when the archive is closed.
    zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(content.size()), 1);
    QVERIFY(zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    // The archive is written to disk here, not by the calls above, so write errors show up in this
    // result.
    QCOMPARE(zip_close(archive), 0);
}

// Counts the times a widget becomes disabled and takes the focus.
struct WidgetChanges : QObject {
    explicit WidgetChanges(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event arrives after the state has changed, so isEnabled() gives the new state and
        // becoming enabled again is not counted. The cast holds because the filter is installed on
        // a widget only.
        if (event->type() == QEvent::EnabledChange && !static_cast<QWidget *>(watched)->isEnabled())
            ++disabled;
        if (event->type() == QEvent::FocusIn)
            ++focused;
        // False lets the event go on to the widget, so counting does not alter its behaviour.
        return false;
    }
    int disabled = 0;
    int focused = 0;
};

} // namespace

class ArchiveImportViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFixture> m_world;
    // Answers the view's request for a file with the paths put in its files member; an empty
    // optional there stands for a cancelled panel.
    std::unique_ptr<PresetFilePanels> m_panels;

    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_world->xdg.root() + QLatin1Char('/') + name;
        m_world->writeFile(path, bytes);
        return path;
    }

    // Chooses a file as a user would and waits for the reading to end, whether it succeeded or
    // not. The answer has to be set before the click, which asks for it. The click itself puts the
    // view in its loading state, so the wait cannot end before the reading has begun.
    void read(ArchiveImportView *view, const QString &path)
    {
        m_panels->files = QStringList{path};
        QTest::mouseClick(view->chooseButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->loading());
    }

private Q_SLOTS:
    void init()
    {
        m_world = std::make_unique<StoreFixture>();
        m_world->markMigrated();
        m_panels = std::make_unique<PresetFilePanels>();
    }
    // QtTest also runs this after a failed test, so a window left open does not reach the next
    // one. Tests that already saw their window close come through here too. The window goes first,
    // while the panels and the fixture still exist.
    void cleanup()
    {
        ZefraWindows::close(QStringLiteral("ArchiveImportView"));
        m_panels.reset();
        m_world.reset();
    }

    // Nothing is ticked after loading; "Importer 0" is enabled only when the
    // archive has projects.
    void loadedWithNothingTicked_data()
    {
        QTest::addColumn<bool>("withProject");
        QTest::addColumn<bool>("zip");
        QTest::newRow("JSON with a project") << true << false;
        QTest::newRow("ZIP without projects") << false << true;
    }

    void loadedWithNothingTicked()
    {
        QFETCH(bool, withProject);
        QFETCH(bool, zip);
        auto store = m_world->makeStore();
        ArchiveImportView *view = openArchiveWindow(store.get());
        QVERIFY(!view->importButton()->isEnabled());
        QVERIFY(!view->selectAllButton()->isEnabled());
        QString path;
        if (zip) {
            path = m_world->xdg.root() + QStringLiteral("/export.zip");
            writeZip(path, "export/conversations.json", ownExport(withProject));
        } else {
            path = file(QStringLiteral("export.json"), ownExport(withProject));
        }
        // From here both formats must give the same three rows. With the project the button reads
        // "Importer 0" and is enabled; without it the same text is disabled.
        read(view, path);
        QVERIFY(!view->errorLabel()->isVisibleTo(view));
        QCOMPARE(view->shownCount(), 3);
        QVERIFY(view->chosen().isEmpty());
        QCOMPARE(view->importButton()->text(), QStringLiteral("Importer 0"));
        QCOMPARE(view->importButton()->isEnabled(), withProject);
        QCOMPARE(view->projectsToggle()->isVisibleTo(view), withProject);
        if (withProject) {
            QCOMPARE(view->projectsToggle()->text(), QStringLiteral("Conserver les projets (1)"));
            // Projects alone: the import takes them.
            QTest::mouseClick(view->importButton(), Qt::LeftButton);
            // The window closes once the import is over, so its closing is the signal that the
            // store can be examined.
            QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("ArchiveImportView")));
            QCOMPARE(store->projects().size(), 1);
        }
    }

    // The toggle and the search survive a new reading; a case difference
    // matches, an accent difference does not.
    void toggleAndSearchSurviveAReading()
    {
        auto store = m_world->makeStore();
        ArchiveImportView *view = openArchiveWindow(store.get());
        const QString path = file(QStringLiteral("export.json"), ownExport(true));
        read(view, path);
        // Off is the state worth keeping: the toggle starts on, as the project import in the
        // previous test succeeds without touching it.
        view->projectsToggle()->setChecked(false);
        view->searchField()->setText(QStringLiteral("RÉUNION"));
        QCOMPARE(view->shownCount(), 1);
        read(view, path);
        QVERIFY(!view->projectsToggle()->isChecked());
        QCOMPARE(view->searchField()->text(), QStringLiteral("RÉUNION"));
        QCOMPARE(view->shownCount(), 1);
        // Without its accent the word matches none of the three titles, where "RÉUNION" matched
        // one.
        view->searchField()->setText(QStringLiteral("reunion"));
        QCOMPARE(view->shownCount(), 0);
    }

    // "Tout sélectionner" under a search ticks the hidden rows too; ticking
    // the last row by hand flips the label.
    void selectAll()
    {
        auto store = m_world->makeStore();
        const qsizetype before = store->conversations().size();
        ArchiveImportView *view = openArchiveWindow(store.get());
        read(view, file(QStringLiteral("export.json"), ownExport(false)));
        QCOMPARE(view->selectAllButton()->text(), QStringLiteral("Tout sélectionner"));
        view->searchField()->setText(QStringLiteral("voyage"));
        QTest::mouseClick(view->selectAllButton(), Qt::LeftButton);
        // The search shows only "Voyage", yet three are chosen.
        QCOMPARE(view->chosen().size(), 3);
        QCOMPARE(view->importButton()->text(), QStringLiteral("Importer 3"));
        QCOMPARE(view->selectAllButton()->text(), QStringLiteral("Tout désélectionner"));
        QTest::mouseClick(view->selectAllButton(), Qt::LeftButton);
        QVERIFY(view->chosen().isEmpty());

        // With the search gone the three conversations are listed again, so rows 0 to 2 cover them
        // all. Two ticks out of three leave the label unchanged; the third flips it.
        view->searchField()->clear();
        for (int row = 0; row < 2; ++row)
            view->setTicked(row, true);
        QCOMPARE(view->selectAllButton()->text(), QStringLiteral("Tout sélectionner"));
        view->setTicked(2, true);
        QCOMPARE(view->selectAllButton()->text(), QStringLiteral("Tout désélectionner"));
        QTest::mouseClick(view->importButton(), Qt::LeftButton);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("ArchiveImportView")));
        QCOMPARE(store->conversations().size(), before + 3);
    }

    // A second file empties the list and the ticks at once; when its reading
    // fails, nothing of the first file can be imported.
    void secondFileStartsAfresh()
    {
        auto store = m_world->makeStore();
        ArchiveImportView *view = openArchiveWindow(store.get());
        read(view, file(QStringLiteral("export.json"), ownExport(true)));
        view->setTicked(0, true);
        // Done by hand instead of through read(), which would wait for the end: the checks that
        // follow are about the moment just after the click.
        m_panels->files = QStringList{file(QStringLiteral("broken.json"), "{ pas du JSON")};
        QTest::mouseClick(view->chooseButton(), Qt::LeftButton);
        QCOMPARE(view->shownCount(), 0);
        QVERIFY(view->chosen().isEmpty());
        QVERIFY(!view->importButton()->isEnabled());
        QTRY_VERIFY(!view->loading());
        QVERIFY(view->errorLabel()->isVisibleTo(view));
        QVERIFY(!view->errorLabel()->text().isEmpty());
        QVERIFY(!view->importButton()->isEnabled());
        QVERIFY(!view->projectsToggle()->isVisibleTo(view));

        // A cancelled panel changes nothing, the error included.
        const QString error = view->errorLabel()->text();
        // No answer at all, as opposed to an empty list of files: the panel was cancelled.
        m_panels->files.reset();
        QTest::mouseClick(view->chooseButton(), Qt::LeftButton);
        QCOMPARE(view->errorLabel()->text(), error);
    }

    // The import builds the conversations on a worker: the click returns
    // with nothing changed yet and the bar shown, the bar follows the count,
    // and the library takes them in one step before the window closes.
    // Closed or cancelled before that step, the import changes nothing.
    void importOnAWorkerWithProgress_data()
    {
        QTest::addColumn<QString>("end"); // "done", "closed" or "cancelled"
        QTest::newRow("done") << QStringLiteral("done");
        QTest::newRow("window closed") << QStringLiteral("closed");
        QTest::newRow("cancel button") << QStringLiteral("cancelled");
    }

    void importOnAWorkerWithProgress()
    {
        QFETCH(QString, end);
        constexpr int count = 300;
        QByteArray json = "{\"conversations\":[";
        // The comma goes before an entry, except the first, where index is 0: c0 is followed by
        // ",{" and c1.
        for (int index = 0; index < count; ++index) {
            json += (index ? "," : "") + QByteArray("{\"id\":\"c") + QByteArray::number(index) +
                    "\",\"title\":\"Conversation " + QByteArray::number(index) +
                    "\",\"messages\":[{\"role\":\"user\",\"text\":\"q\"},{\"role\":\"assistant\",\"text\":\"r\"}]}";
        }
        json += "]}";
        auto store = m_world->makeStore();
        const qsizetype before = store->conversations().size();
        QPointer<ArchiveImportView> view = openArchiveWindow(store.get());
        read(view, file(QStringLiteral("export.json"), json));
        QTest::mouseClick(view->selectAllButton(), Qt::LeftButton);
        // Attached after the reading and before the click, so it records the values of the import
        // alone.
        QSignalSpy values(view->progressBar(), &QProgressBar::valueChanged);
        QSignalSpy importing(store.get(), &AssistantStore::importingChanged);
        QTest::mouseClick(view->importButton(), Qt::LeftButton);

        // Nothing waits between the click and these checks, so they would fail if the import ran
        // to its end inside the click.
        QVERIFY(view->importing());
        QVERIFY(store->importing());
        QCOMPARE(store->conversations().size(), before);
        QVERIFY(view->progressBar()->isVisibleTo(view));
        QVERIFY(!view->importButton()->isEnabled());
        QVERIFY(!view->chooseButton()->isEnabled());
        QVERIFY(!view->selectAllButton()->isEnabled());
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("ArchiveImportView")));

        if (end == QLatin1String("closed"))
            ZefraWindows::close(QStringLiteral("ArchiveImportView"));
        else if (end == QLatin1String("cancelled"))
            QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
        // The view can be gone while the store is still finishing, so both are awaited before the
        // conversations are counted.
        QTRY_VERIFY(!view);
        QTRY_VERIFY(!store->importing());
        if (end != QLatin1String("done")) {
            QCOMPARE(store->conversations().size(), before);
            return;
        }
        QCOMPARE(store->conversations().size(), before + count);
        QVERIFY(!values.isEmpty());
        // The view no longer exists here, but the spy keeps the values it recorded. They must end
        // at 300 and may repeat but not go down.
        QCOMPARE(values.last().first().toInt(), count);
        for (qsizetype index = 1; index < values.size(); ++index)
            QVERIFY(values.at(index).first().toInt() >= values.at(index - 1).first().toInt());
    }

    // The click's own turn leaves the list's rows as they are (repainting
    // them greyed is the larger part of its paint); they grey in a later
    // turn, and from the click on a tick no longer changes anything. The
    // focus goes from the button straight to Cancel, never through the list
    // (which repaints whole on taking it).
    void clickGreysTheListInALaterTurn()
    {
        auto store = m_world->makeStore();
        const qsizetype before = store->conversations().size();
        QPointer<ArchiveImportView> view = openArchiveWindow(store.get());
        read(view, file(QStringLiteral("export.json"), ownExport(false)));
        QTest::mouseClick(view->selectAllButton(), Qt::LeftButton);
        // Counting starts once the reading and the ticking are over, so only changes caused by the
        // import click are seen.
        WidgetChanges listChanges(view->list());
        QTest::mouseClick(view->importButton(), Qt::LeftButton);
        QCOMPARE(view->focusWidget(), view->cancelButton());

        QVERIFY(view->importing());
        QVERIFY(!view->importButton()->isEnabled());
        QVERIFY(view->list()->isEnabled());
        const QModelIndex first = view->list()->model()->index(0, 0);
        QVERIFY(!(view->list()->model()->flags(first) & Qt::ItemIsUserCheckable));
        // The list is still enabled at this point, so it is the import state that must refuse the
        // change: three stay chosen and the row still shows its tick.
        view->setTicked(0, false);
        QCOMPARE(view->chosen().size(), 3);
        QCOMPARE(first.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));

        QCOMPARE(listChanges.disabled, 0);
        // Waiting lets the event loop turn, and the count goes from 0 to exactly 1.
        QTRY_COMPARE(listChanges.disabled, 1);
        QTRY_VERIFY(!view);
        QCOMPARE(listChanges.focused, 0);
        QCOMPARE(store->conversations().size(), before + 3);
    }

    // Closed while a ZIP archive is read: no error, nothing imported.
    void closingDuringAReading()
    {
        auto store = m_world->makeStore();
        const qsizetype before = store->conversations().size();
        QPointer<ArchiveImportView> view = openArchiveWindow(store.get());
        const QString path = m_world->xdg.root() + QStringLiteral("/big.zip");
        // Twenty million spaces after the closing brace keep the JSON valid but make the reading
        // long enough to be interrupted. The archive holds a project as well, so an empty project
        // list shows that nothing came through.
        writeZip(path, "conversations.json", ownExport(true) + QByteArray(20'000'000, ' '));
        m_panels->files = QStringList{path};
        QTest::mouseClick(view->chooseButton(), Qt::LeftButton);
        // Makes sure the window is closed during the reading; had it already ended, the rest would
        // prove nothing.
        QVERIFY(view->loading());
        ZefraWindows::close(QStringLiteral("ArchiveImportView"));
        QTRY_VERIFY(!view);
        QCOMPARE(store->conversations().size(), before);
        QVERIFY(store->projects().isEmpty());
        QCOMPARE(store->errorMessage(), std::nullopt);
    }
};

QTEST_MAIN(ArchiveImportViewTest)
#include "ArchiveImportViewTest.moc"
