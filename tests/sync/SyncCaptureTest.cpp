// The sync engine's construction, its local capture, the hybrid clock and the
// state file, on a real store with its own data folder.

#include "tests/store/StoreFixture.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/sync/SyncComputer.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncEnvelopeEncoder.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/sync/SyncStateWriter.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QPromise>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

#include <malloc.h>
#include <sys/stat.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Permission bits of `path`, for comparing with the private modes the engine must give its files
// and folders.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // The mask drops the file type bits that st_mode also holds, so a regular file compares with
    // 0600 and a folder with 0700 directly.
    return info.st_mode & 07777;
}

// Clocks in the order of `records`, with deletions included since the kind alone is tested. Many
// tests use the size of the result as the number of records of that kind.
QList<qint64> clocksOf(const QList<SyncRecord> &records, const QString &kind)
{
    QList<qint64> clocks;
    for (const SyncRecord &r : records) {
        if (r.kind == kind)
            clocks.append(r.clock);
    }
    return clocks;
}

// Bytes the process's heap holds (every thread's).
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer malloc is replaced by its own allocator, which the C library's
    // statistics do not describe.
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    // Large blocks are mapped apart from the arenas and counted in hblkhd alone, so leaving them
    // out would hide a big list or buffer.
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The record of `key` ("kind:id"), compared in place: building each record's
// key made the checks over thousands of records most of the test's time.
const SyncRecord *find(const QList<SyncRecord> &records, QStringView key)
{
    for (const SyncRecord &r : records) {
        // The length is compared first, which is cheap and also makes the prefix and suffix tests
        // cover the whole key: for "usage:ab" the sizes are 5 + 1 + 2 = 8. With duplicates the
        // first record listed is the one returned.
        if (key.size() == r.kind.size() + 1 + r.id.size() && key.startsWith(r.kind) &&
            key.at(r.kind.size()) == u':' && key.endsWith(r.id))
            return &r;
    }
    // Null tells that no record has the key. A deleted item still has one, so callers test
    // isDeletion() apart.
    return nullptr;
}

// Replaces the store's list with one that lacks `id`. It neither saves nor posts the change, so
// the caller posts the notice when the engine has to see the deletion.
void removeConversation(AssistantStore &store, const QUuid &id)
{
    QList<Conversation> left = store.conversations();
    left.removeIf([&](const Conversation &c) { return c.id == id; });
    store.setConversations(left);
}

// Must spell the key as SyncRecord::key() does, kind, colon, then the identifier as RecordJson
// writes it. Another spelling of the same identifier would make find() miss the record.
QString conversationKey(const Conversation &c)
{
    return QStringLiteral("conversation:") + RecordJson::uuidText(c.id);
}

// The conversations of `store` that `records` lack or hold as deleted.
QStringList missingConversations(const AssistantStore &store, const QList<SyncRecord> &records)
{
    // A set, because the import tests compare thousands of conversations with thousands of
    // records, again at each poll of a waiting check.
    QSet<QString> held;
    for (const SyncRecord &r : records) {
        if (!r.isDeletion())
            held.insert(r.key());
    }
    QStringList missing;
    for (const Conversation &c : store.conversations()) {
        if (!held.contains(conversationKey(c)))
            missing.append(c.title);
    }
    return missing;
}

} // namespace

// Runs the sync engine against a real AssistantStore, journal and state file in a temporary data
// folder, and compares three views of the same items: the library, the engine's records and the
// decoded file. Tests write the files first, then make the store and the engine, since the engine
// reads its state file when it is made. The store is created before the engine that points to it,
// so it is destroyed after it. Gates hold the worker at a known point, and static counters, read
// as differences, show what work was done and on which thread.
class SyncCaptureTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFixture> m_fixture;
    QString stateFile() const { return m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"); }

    // The engine reads the state file while it is constructed, so a test that wants a given state
    // calls writeState() before this. Calling it again on the same file stands for another start
    // of the application.
    std::unique_ptr<SyncComputer> computer()
    {
        return std::make_unique<SyncComputer>(m_fixture->preferences(), stateFile());
    }

    // A library of `count` conversations titled "c<n>", in the fixture's file.
    void writeNumberedLibrary(int count)
    {
        QList<Conversation> library;
        for (int n = 0; n < count; ++n)
            library.append(StoreFixture::conversation(QStringLiteral("c%1").arg(n)));
        m_fixture->writeLibrary(library);
    }

    // The store of a library of `count` numbered conversations and an engine
    // attached to it, settled after one capture past the first (which takes
    // the encodings as its own).
    std::pair<std::unique_ptr<AssistantStore>, std::unique_ptr<SyncComputer>> attachedPastTheFirstCapture(int count)
    {
        // In the returned pair the engine is the second member and is therefore destroyed first,
        // before the store it is attached to.
        writeNumberedLibrary(count);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        store->updateConversation(store->conversations().at(0).id,
                                  [](Conversation &c) { c.title = QStringLiteral("first"); });
        // updateConversation() changes the store without telling the engine, so the notice is
        // posted by hand. settle() then lets that second capture end before the caller reads its
        // counters.
        DataChangedNotifier::post();
        pc->settle();
        return {std::move(store), std::move(pc)};
    }

    // A library of one conversation, in the fixture's file, and its store.
    std::unique_ptr<AssistantStore> storeOfOne()
    {
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a"))});
        return m_fixture->makeStore();
    }

    // An engine with the journal of the fixture's file, attached to `store`
    // and settled.
    std::unique_ptr<SyncComputer> computerWithJournal(AssistantStore &store)
    {
        auto pc = computer();
        // The journal has to be in place before attach(), so that the first capture finds its
        // events and settling leaves nothing of the past to be taken by the next one.
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile());
        pc->attach(&store);
        pc->settle();
        return pc;
    }

    QString journalFile() const { return m_fixture->xdg.dataFolder() + QStringLiteral("/usage.json"); }

    // The engine's records are in key order, one per item a whole snapshot
    // holds, with its bytes, the others deletions; the state file holds them.
    void verifyRecordsHoldTheLibrary(SyncComputer &pc)
    {
        const QList<SyncRecord> records = pc.engine->records();
        QVERIFY(std::is_sorted(records.cbegin(), records.cend(), SyncRecord::keyLess));
        // The list is already known to be sorted, so two neighbours that are not strictly less are
        // equal keys. Finding none proves that no item has two records.
        QVERIFY(std::adjacent_find(records.cbegin(), records.cend(), [](const SyncRecord &a, const SyncRecord &b) {
                    return !SyncRecord::keyLess(a, b);
                }) == records.cend());
        const QHash<QString, SyncData> whole = pc.engine->snapshot();
        // Counts the records that match a live item. Together with the loop's checks, comparing it
        // with the snapshot's size catches an item with no record at all, which looking at the
        // records alone would miss.
        qsizetype live = 0;
        for (const SyncRecord &record : records) {
            const auto item = whole.constFind(record.key());
            // A record whose item is gone from the snapshot must be a deletion. A live one would
            // bring the item back on other computers.
            if (item == whole.cend()) {
                QVERIFY2(record.isDeletion(), qPrintable(record.key()));
                continue;
            }
            ++live;
            QVERIFY2(record.data && *record.data == **item, qPrintable(record.key()));
        }
        // Unchanged shared preferences have no record.
        QCOMPARE(live + (find(records, QStringLiteral("preferences:global")) ? 0 : 1), whole.size());
        // The write runs on a worker, so the file is read after the flush has waited for it.
        pc.engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, records);
    }

    // `count` events of the past, one a second up to `now`, in the journal's file.
    void writePastUsage(int count, double now)
    {
        QList<UsageEvent> events;
        // Dates run from now - count to now - 1, one second apart. An answer dated `now` or later
        // therefore sorts after the whole past.
        for (int n = 0; n < count; ++n)
            events.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), n, 2, {}, 1.0, true,
                                     QUuid::createUuid(), now - count + n));
        // Local to this helper, so this journal is gone before the test opens the same file with
        // its own.
        UsageJournal earlier(journalFile());
        earlier.merge(events);
    }

    // A fresh identifier at each call keeps two answers with the same date and figures distinct,
    // as the journal and the records tell events apart by identifier.
    static UsageEvent answerAt(double date)
    {
        return UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 7, 4, {}, 1.0, true, QUuid::createUuid(),
                          date);
    }

    // Holds the capture's worker once entered until `release` (or a deadline).
    struct CaptureHold {
        // Both flags are shared with the gate's closure, so a worker still inside the gate can
        // read them after this object is gone.
        std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
        CaptureHold()
        {
            FolderSync::setCaptureGateForTesting([entered = entered, release = release] {
                // Counted before the wait, so a test that sees 1 knows the worker is held at this
                // point and has not yet gone on with its capture.
                ++*entered;
                // The deadline lets a failed or wrongly threaded test end by itself rather than
                // block for good.
                QDeadlineTimer deadline(std::chrono::seconds(30));
                while (!*release && !deadline.hasExpired())
                    QThread::msleep(1);
            });
        }
        // Release comes first to let out a worker already waiting. Removing the gate then lets the
        // captures that follow pass freely, including those made as the engine is destroyed.
        ~CaptureHold()
        {
            *release = true;
            FolderSync::setCaptureGateForTesting({});
        }
    };

    // Encodes the list just as it is given, out of order or with duplicate keys, which is how
    // several tests hand the engine a file it has to put right. To be called before the engine is
    // made.
    void writeState(const QList<SyncRecord> &records)
    {
        SyncEnvelope envelope;
        envelope.records = records;
        m_fixture->writeFile(stateFile(), SyncCodec::encode(envelope));
    }

private Q_SLOTS:
    // Runs before each test function and each data row, so no row sees the library, state or
    // preferences that another one left.
    void init()
    {
        m_fixture = std::make_unique<StoreFixture>();
        m_fixture->markMigrated();
    }
    void cleanup()
    {
        // The cap is static and would carry over into later tests. Qt Test calls cleanup() also
        // after a failed check, where the rest of the test body is skipped.
        SyncFiles::setMaximumSizeForTesting(0);
        m_fixture.reset();
    }

    void firstAttachmentReadsTheJournalFile()
    {
        {
            // The inner scope ends this journal before the engine's own one opens the file.
            UsageJournal earlier(journalFile());
            earlier.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 2, {}, 1.0));
            earlier.append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 3, 4, {}, 1.0));
        }
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a")),
                                 StoreFixture::conversation(QStringLiteral("b")),
                                 StoreFixture::conversation(QStringLiteral("c"))});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile());
        pc->attach(store.get());
        // Events found in the file at the first capture are items seen for the first time, hence
        // clock 1 and not the time of day.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")), (QList<qint64>{1, 1}));
        // Two usage events and three conversations. Preferences that were not changed have no
        // record.
        QCOMPARE(pc->engine->records().size(), 5);

        // A new event is announced by the journal itself and captured at once.
        pc->journal->append(UsageEvent(QStringLiteral("deepseek"), QStringLiteral("m"), 5, 6, {}, 1.0));
        const QString key = QStringLiteral("usage:") + RecordJson::uuidText(pc->journal->events().last().id);
        // No notice is posted here: the journal's own signal has to be enough to start the
        // capture.
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key), 10000);
        const SyncRecord *added = find(pc->engine->records(), key);
        QCOMPARE(added->clock, pc->wall);
        // The bytes are compared with the codec's encoding of the journal's own event, so nothing
        // is lost or reordered between the two.
        QCOMPARE(*added->data, SyncCodec::encode(pc->journal->events().last()));
    }

    void dataChangedIsCapturedOffTheInterfaceThread()
    {
        auto store = storeOfOne();
        auto pc = computer();
        pc->attach(store.get());
        // The capture's worker waits here until released (or, should the
        // capture run on this thread, until the deadline).
        auto holding = std::make_shared<std::atomic<bool>>(false);
        // Shared pointers, because the worker may still be inside the gate when a failed check
        // makes the test return.
        auto release = std::make_shared<std::atomic<bool>>(false);
        FolderSync::setCaptureGateForTesting([holding, release] {
            *holding = true;
            QDeadlineTimer deadline(std::chrono::seconds(20));
            while (!*release && !deadline.hasExpired())
                QThread::msleep(1);
            *holding = false;
        });
        // Declared after the engine and so run before it is destroyed. A check that fails while
        // the worker is held would otherwise leave the engine's end waiting for the gate's
        // deadline.
        const auto ungate = qScopeGuard([release] {
            *release = true;
            FolderSync::setCaptureGateForTesting({});
        });

        const Conversation added = StoreFixture::conversation(QStringLiteral("imported"));
        QList<Conversation> conversations = store->conversations();
        conversations.append(added);
        store->setConversations(conversations);
        // setConversations() alone does not start a capture; the notice does.
        DataChangedNotifier::post();
        QTRY_VERIFY_WITH_TIMEOUT(*holding || *release, TAVREL_TEST_WAIT_MS);
        // The interface thread turns while the worker holds the capture.
        bool turnedWhileHeld = false;
        // The timer fires on the next turn of the event loop and notes whether the worker is held
        // at that moment. Had the capture run on this thread, the gate would have returned and
        // cleared `holding` before the loop could turn.
        QTimer::singleShot(0, [&] { turnedWhileHeld = *holding; });
        QTRY_VERIFY_WITH_TIMEOUT(turnedWhileHeld, TAVREL_TEST_WAIT_MS);
        // Records are put in when the capture is applied, after the gate, so the new conversation
        // must still be absent while capturing() is true.
        QVERIFY(!find(pc->engine->records(), conversationKey(added)));
        QVERIFY(pc->engine->capturing());

        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), conversationKey(added)), TAVREL_TEST_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing(), TAVREL_TEST_WAIT_MS);
        // The library's first records have clock 1, so the wall time is free and the new record
        // takes it as it is.
        QCOMPARE(find(pc->engine->records(), conversationKey(added))->clock, pc->wall);
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // A start that finds no state file (the first after an update, or with
    // a new library) gives each conversation a record and writes them: the
    // write is the one use of their bytes, so each is encoded once, not also
    // beforehand. A start that finds them held encodes each once, to compare.
    void firstCaptureEncodesEachConversationOnce()
    {
        const QList<Conversation> library = StoreFixture::manyConversations(30, QStringLiteral("c"));
        m_fixture->writeLibrary(library);
        // Without a state file, then with the one the first start wrote.
        for (int start = 0; start < 2; ++start) {
            // The preload is made again for each start, since it stands for the decode that the
            // application's launch begins before the store exists.
            LibraryPreload::start(m_fixture->libraryPath());
            auto store = m_fixture->makeStore();
            // The counter covers the whole process and is never reset here, so the difference is
            // what counts. It is read after the store is made, to leave out what loading the
            // library may encode.
            const qint64 before = SyncCodec::conversationEncodingsForTesting();
            auto pc = computer();
            pc->attach(store.get());
            pc->settle();
            pc->engine->flushStateFile();
            // Thirty encodings at either start. Sixty at the first would mean that the records and
            // the state file each made their own bytes; sixty at the second, that comparing and
            // keeping did.
            QCOMPARE(SyncCodec::conversationEncodingsForTesting() - before, qint64(library.size()));
            const QList<SyncRecord> stored = SyncEnvelope::decode(m_fixture->readFile(stateFile())).records;
            QCOMPARE(stored, pc->engine->records());
            for (const Conversation &conversation : library) {
                const SyncRecord *record = find(stored, conversationKey(conversation));
                QVERIFY2(record && record->data, qPrintable(conversation.title));
                QCOMPARE(record->clock, qint64(1)); // first sight, kept at the second start
                // Decoding the stored bytes and comparing whole conversations shows that encoding
                // once did not cost a field or a message.
                QVERIFY2(Conversation::fromJson(QJsonDocument::fromJson(*record->data).object()) == conversation,
                         qPrintable(conversation.title));
            }
        }
    }

    // The launch's decode leaves the messages to be built: the capture
    // records every conversation whole.
    void captureOfMessagesStillToBeBuilt()
    {
        const QList<Conversation> library = StoreFixture::manyConversations(30, QStringLiteral("c"));
        m_fixture->writeLibrary(library);
        LibraryPreload::start(m_fixture->libraryPath());
        auto store = m_fixture->makeStore();
        // A precondition of the test: if the messages were already built here, the checks below
        // would pass without touching the pending case.
        QVERIFY(store->conversations().at(5).messages.isPending());
        auto pc = computer();
        pc->attach(store.get());
        pc->settle();
        for (const Conversation &conversation : library) {
            const SyncRecord *record = find(pc->engine->records(), conversationKey(conversation));
            QVERIFY2(record && record->data, qPrintable(conversation.title));
            // Compared with the list the file was written from, not with the store, so messages
            // lost while being built would show.
            QVERIFY2(Conversation::fromJson(QJsonDocument::fromJson(*record->data).object()) == conversation,
                     qPrintable(conversation.title));
        }
    }

    void captureEncodesOnlyChangedConversations()
    {
        writeNumberedLibrary(30);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());

        // Read after attach(), so the encodings of the first capture are not counted.
        const qint64 before = FolderSync::conversationsEncodedForTesting();
        const QUuid id = store->conversations().at(7).id;
        store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed"); });
        DataChangedNotifier::post();
        const QString key = QStringLiteral("conversation:") + RecordJson::uuidText(id);
        // The record exists already with clock 1, so its presence proves nothing. The wait is for
        // the clock to become the wall time, which shows that it was issued again.
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key)->clock == pc->wall, TAVREL_TEST_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing(), TAVREL_TEST_WAIT_MS);
        QCOMPARE(FolderSync::conversationsEncodedForTesting() - before, 1);
        QCOMPARE(Conversation::fromJson(QJsonDocument::fromJson(*find(pc->engine->records(), key)->data).object())
                     .title,
                 QStringLiteral("renamed"));

        // Nothing changed: nothing encoded, nothing issued.
        const QList<SyncRecord> records = pc->engine->records();
        // Moves the time on so that a record wrongly issued again would get another clock and make
        // the lists differ. With the same time the mistake could go unnoticed in the encoding
        // count alone.
        ++pc->wall;
        DataChangedNotifier::post();
        QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing(), TAVREL_TEST_WAIT_MS);
        QCOMPARE(FolderSync::conversationsEncodedForTesting() - before, 1);
        QCOMPARE(pc->engine->records(), records);
    }

    // Among many conversations, a capture compares and encodes only those
    // the store names as changed, and its records are what a capture of
    // the whole library gives.
    void captureComparesOnlyTheNamedConversations_data()
    {
        QTest::addColumn<QList<int>>("renamed");
        QTest::addColumn<QList<int>>("removed");
        QTest::addColumn<int>("added");
        // The numbers are positions in the library of 3000 as it stands before anything is
        // removed.
        QTest::newRow("a rename") << QList<int>{1200} << QList<int>{} << 0;
        QTest::newRow("a deletion") << QList<int>{} << QList<int>{7} << 0;
        QTest::newRow("an edit on two") << QList<int>{3, 2999} << QList<int>{} << 0;
        QTest::newRow("one added, one gone, one renamed") << QList<int>{40} << QList<int>{41} << 1;
    }
    void captureComparesOnlyTheNamedConversations()
    {
        QFETCH(QList<int>, renamed);
        QFETCH(QList<int>, removed);
        QFETCH(int, added);
        constexpr int count = 3000;
        auto [store, pc] = attachedPastTheFirstCapture(count);

        QList<Conversation> changed = store->conversations();
        QStringList gone;
        QStringList renamedKeys;
        for (int n : renamed) {
            changed[n].title += QStringLiteral(" renommée");
            // Keys are kept rather than positions, because the removal below shifts the positions
            // of what follows.
            renamedKeys.append(conversationKey(changed.at(n)));
        }
        for (int n : removed)
            gone.append(conversationKey(changed.at(n)));
        // Removed in one go by key once the renames are done, so both lists of positions still
        // refer to the original order.
        changed.removeIf([&](const Conversation &c) { return gone.contains(conversationKey(c)); });
        for (int n = 0; n < added; ++n)
            changed.append(StoreFixture::conversation(QStringLiteral("new %1").arg(n)));
        // Later than the clocks issued so far, so `clock >= pc->wall` below tells this capture's
        // records from older ones.
        ++pc->wall;
        const qint64 compared = FolderSync::itemsComparedForTesting();
        const qint64 encoded = FolderSync::conversationsEncodedForTesting();
        store->setConversations(changed);
        DataChangedNotifier::post();
        // Waits for the deletions where the row has some. For a row without them the condition is
        // true at once, and settle() does the waiting.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(gone.cbegin(), gone.cend(),
                                             [&](const QString &key) {
                                                 const SyncRecord *record = find(pc->engine->records(), key);
                                                 return record && record->isDeletion();
                                             }),
                                 TAVREL_TEST_WAIT_MS);
        pc->settle();
        // What a capture compares whatever the change names: the projects, the agents and the one
        // preferences item.
        const qsizetype others = store->projects().size() + store->agents().size() + 1;
        QCOMPARE(FolderSync::itemsComparedForTesting() - compared,
                 qint64(renamed.size() + removed.size() + added + others));
        // A deletion is compared but has no data to encode. The last row therefore compares 3
        // conversations besides the others and encodes 2.
        QCOMPARE(FolderSync::conversationsEncodedForTesting() - encoded, qint64(renamed.size() + added));

        for (const QString &key : std::as_const(renamedKeys))
            QVERIFY(find(pc->engine->records(), key)->clock >= pc->wall);
        // Every item holds the record a whole capture would give it.
        verifyRecordsHoldTheLibrary(*pc);
    }

    // A capture on the calling thread after one on the worker (as a pass
    // takes what is left) puts the records it issues into the worker's
    // spare copy of the list: no record is copied on this thread. Many new
    // keys move the records into a new list; a second capture, with no
    // spare left, copies. Each time the records are those of the library.
    void callingThreadCaptureIssuesIntoTheSpareList_data()
    {
        QTest::addColumn<int>("renamed");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("added");
        QTest::newRow("a rename") << 1 << 0 << 0;
        QTest::newRow("a deletion") << 0 << 1 << 0;
        QTest::newRow("one added") << 0 << 0 << 1;
        QTest::newRow("many added, some renamed and gone") << 5 << 3 << 40;
    }
    void callingThreadCaptureIssuesIntoTheSpareList()
    {
        QFETCH(int, renamed);
        QFETCH(int, removed);
        QFETCH(int, added);
        constexpr int count = 300;
        writeNumberedLibrary(count);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        // This capture runs on the worker and leaves behind the spare list that the first round
        // below is expected to use.
        store->updateConversation(store->conversations().at(0).id,
                                  [](Conversation &c) { c.title = QStringLiteral("on the worker"); });
        DataChangedNotifier::post();
        pc->settle();

        // The two rounds make the same kind of change on different conversations: the first finds
        // the spare list, the second finds it used up.
        for (int round = 0; round < 2; ++round) {
            QList<Conversation> changed = store->conversations();
            QStringList changedKeys;
            for (int n = 0; n < renamed; ++n) {
                // Steps of 37 from 1 + round give 1, 38, 75, 112 and 149 in the first round and
                // one more each in the second. They stay below 200, clear of the conversations
                // removed next and of number 0, renamed above.
                Conversation &conversation = changed[1 + n * 37 + round];
                conversation.title += QStringLiteral(" renommée");
                changedKeys.append(conversationKey(conversation));
            }
            // Removal starts at 200, past the renamed ones, so no conversation is both renamed and
            // deleted in a round. takeAt() shifts the rest, yet with three removals the positions
            // stay inside the list of about 300.
            for (int n = 0; n < removed; ++n)
                changedKeys.append(conversationKey(changed.takeAt(200 + n * 11 + round)));
            for (int n = 0; n < added; ++n) {
                changed.append(StoreFixture::conversation(QStringLiteral("new %1 %2").arg(round).arg(n)));
                changedKeys.append(conversationKey(changed.last()));
            }
            ++pc->wall;
            store->setConversations(changed);
            // Read just before the capture, since the counter belongs to the process and the
            // previous round has added to it.
            const qint64 copied = FolderSync::recordsCopiedOnInterfaceThreadForTesting();
            // No notice is posted: captureLocal() takes the change on this thread, and its result
            // tells that it was able to.
            QVERIFY(pc->engine->captureLocal());
            if (round == 0)
                QCOMPARE(FolderSync::recordsCopiedOnInterfaceThreadForTesting() - copied, 0);
            else
                QVERIFY(FolderSync::recordsCopiedOnInterfaceThreadForTesting() - copied >= count);
            // Renamed, deleted and added items alike must have a record from this round. A deleted
            // one keeps its key, so find() still returns it.
            for (const QString &key : std::as_const(changedKeys))
                QVERIFY(find(pc->engine->records(), key)->clock >= pc->wall);
            verifyRecordsHoldTheLibrary(*pc);
            // A failed QVERIFY in the helper returns from the helper alone, so the test has to
            // look and stop by itself.
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A change naming thousands of conversations (here the whole library
    // renamed at once): the interface thread hands their identifiers over
    // as the list the store keeps, and the capture gathers them on its
    // worker; every one is encoded again.
    void largeChangeIsGatheredOnTheWorker()
    {
        constexpr int count = 4200;
        writeNumberedLibrary(count);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        pc->settle();

        QList<Conversation> renamed = store->conversations();
        for (Conversation &conversation : renamed)
            conversation.title += QStringLiteral(" renommée");
        // The first capture gave each conversation clock 1. With a later time, `clock >= pc->wall`
        // becomes true for a record only once this change has issued it.
        ++pc->wall;
        store->setConversations(renamed);
        // Read after the store took the list and before the notice, so the difference covers what
        // the engine does with the change and not what the store did.
        const qint64 gathered = FolderSync::changesGatheredOnInterfaceThreadForTesting();
        const qint64 encoded = FolderSync::conversationsEncodedForTesting();
        DataChangedNotifier::post();
        const auto capturedAll = [&] {
            const QList<qint64> clocks = clocksOf(pc->engine->records(), QStringLiteral("conversation"));
            // The count is tested as well, because all_of alone would accept a list with no or too
            // few conversations.
            return clocks.size() == count && std::all_of(clocks.cbegin(), clocks.cend(),
                                                         [&](qint64 clock) { return clock >= pc->wall; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(capturedAll(), TAVREL_TEST_WAIT_MS);
        pc->settle();
        QCOMPARE(FolderSync::changesGatheredOnInterfaceThreadForTesting() - gathered, 0);
        // Each of the 4200 titles changed, so the right number here is the whole library, once.
        // More would mean that a second capture encoded them again.
        QCOMPARE(FolderSync::conversationsEncodedForTesting() - encoded, count);
        // The two ends are enough to show that the titles are the new ones; the check of the
        // clocks has covered the rest.
        for (const Conversation &conversation : {renamed.first(), renamed.last()}) {
            const SyncRecord *record = find(pc->engine->records(), conversationKey(conversation));
            QVERIFY(record);
            QCOMPARE(Conversation::fromJson(QJsonDocument::fromJson(*record->data).object()).title,
                     conversation.title);
        }
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // A change naming more conversations than are put into the baseline one
    // by one where a capture is applied (an import): the capture's worker
    // makes the new baseline. It holds what a whole capture takes, and the
    // next change issues its own record only.
    void largeChangeJoinsTheBaselineOnTheWorker_data()
    {
        QTest::addColumn<int>("renamed");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("added");
        // More are added than the library of 1500 holds, so the new baseline is mostly made of
        // items the old one did not know.
        QTest::newRow("many added") << 0 << 0 << 2500;
        QTest::newRow("all renamed, two gone") << 1500 << 2 << 0;
        QTest::newRow("some renamed, some added, one gone") << 700 << 1 << 700;
    }
    void largeChangeJoinsTheBaselineOnTheWorker()
    {
        QFETCH(int, renamed);
        QFETCH(int, removed);
        QFETCH(int, added);
        constexpr int count = 1500;
        auto [store, pc] = attachedPastTheFirstCapture(count);

        // Renames come first and from the front, removals next and from the back, additions last.
        // The row with 1500 renames and 2 removals therefore drops two conversations that had just
        // been renamed, and these must end as deletions.
        QList<Conversation> changed = store->conversations();
        for (int n = 0; n < renamed; ++n)
            changed[n].title += QStringLiteral(" renommée");
        QStringList gone;
        for (int n = 0; n < removed; ++n)
            gone.append(conversationKey(changed.takeLast()));
        for (int n = 0; n < added; ++n)
            changed.append(StoreFixture::conversation(QStringLiteral("new %1").arg(n)));
        QStringList issued;
        // Collects the keys that must get a new record. After the removals the old conversations
        // fill the positions below count - removed, and the added ones follow. In the last row
        // that gives 0 to 699 for the renames and 1499 to 2198 for the 700 added.
        for (qsizetype n = 0; n < changed.size(); ++n) {
            if (n < renamed || n >= count - removed)
                issued.append(conversationKey(changed.at(n)));
        }
        ++pc->wall;
        const qint64 joined = FolderSync::baselineJoinedOnInterfaceThreadForTesting();
        store->setConversations(changed);
        DataChangedNotifier::post();
        const auto taken = [&] {
            // Kept in a local list, because the map below holds pointers to its records.
            const QList<SyncRecord> records = pc->engine->records();
            // Thousands of keys: looked up, not searched for one by one.
            QHash<QString, const SyncRecord *> byKey;
            byKey.reserve(records.size());
            for (const SyncRecord &record : records) {
                const QString key = record.key();
                // The first record of a key stays, as with find(), so both ways of looking up
                // agree.
                if (!byKey.contains(key))
                    byKey.insert(key, &record);
            }
            return std::all_of(issued.cbegin(), issued.cend(),
                               [&](const QString &key) {
                                   const SyncRecord *record = byKey.value(key);
                                   return record && record->clock >= pc->wall;
                               }) &&
                   std::all_of(gone.cbegin(), gone.cend(), [&](const QString &key) {
                       const SyncRecord *record = byKey.value(key);
                       return record && record->isDeletion();
                   });
        };
        QTRY_VERIFY_WITH_TIMEOUT(taken(), TAVREL_TEST_WAIT_MS);
        pc->settle();
        QCOMPARE(FolderSync::baselineJoinedOnInterfaceThreadForTesting() - joined, 0);
        // The baseline is what later captures compare with. If the worker's version differed from
        // a fresh snapshot, the next change would issue records for items nobody touched, or miss
        // some.
        QVERIFY(pc->engine->baselineForTesting() == pc->engine->snapshot());

        // Copied before the single rename, to be compared record by record with the list after it.
        const QList<SyncRecord> before = pc->engine->records();
        ++pc->wall;
        const QString alone = conversationKey(changed.at(0));
        store->updateConversation(changed.at(0).id, [](Conversation &c) { c.title = QStringLiteral("seule"); });
        DataChangedNotifier::post();
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), alone)->clock >= pc->wall, TAVREL_TEST_WAIT_MS);
        pc->settle();
        const QList<SyncRecord> after = pc->engine->records();
        // A rename replaces the record in place, so both lists have the same keys in the same
        // order, and the loop below can compare them by position.
        QCOMPARE(after.size(), before.size());
        QStringList differing;
        for (qsizetype n = 0; n < after.size(); ++n) {
            if (!(after.at(n) == before.at(n)))
                differing.append(after.at(n).key());
        }
        // One key, that of the renamed conversation. More would mean that the baseline made on the
        // worker did not match what the engine already holds.
        QCOMPARE(differing, QStringList{alone});
        QVERIFY(pc->engine->baselineForTesting() == pc->engine->snapshot());
    }

    void changeMadeWhileTheCaptureRunsIsTaken()
    {
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a")),
                                 StoreFixture::conversation(QStringLiteral("b"))});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        auto entered = std::make_shared<std::atomic<int>>(0);
        auto release = std::make_shared<std::atomic<bool>>(false);
        // Set once attach() is over, so `entered` counts only the captures started by the changes
        // below.
        FolderSync::setCaptureGateForTesting([entered, release] {
            ++*entered;
            QDeadlineTimer deadline(std::chrono::seconds(20));
            while (!*release && !deadline.hasExpired())
                QThread::msleep(1);
        });
        // Runs before the engine declared above is destroyed, which lets the worker go also when a
        // check fails while it is held.
        const auto ungate = qScopeGuard([release] {
            *release = true;
            FolderSync::setCaptureGateForTesting({});
        });
        const QUuid first = store->conversations().at(0).id;
        const QUuid second = store->conversations().at(1).id;
        store->updateConversation(first, [](Conversation &c) { c.title = QStringLiteral("first"); });
        DataChangedNotifier::post();
        // From here the first capture is on the worker, past the point where it was handed its
        // change, so what is done next cannot belong to it by chance.
        QTRY_VERIFY_WITH_TIMEOUT(*entered == 1, TAVREL_TEST_WAIT_MS);
        // Two more notices while it is held: one more capture takes both.
        store->updateConversation(second, [](Conversation &c) { c.title = QStringLiteral("second"); });
        DataChangedNotifier::post();
        // The first conversation has by now been renamed and then removed. The second capture must
        // end with a deletion, although the one in flight is about to record the rename.
        removeConversation(*store, first);
        DataChangedNotifier::post();
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing(), TAVREL_TEST_WAIT_MS);
        // One capture for the first rename and one for both later notices. A third would mean that
        // each notice queues its own.
        QCOMPARE(*entered, 2);
        const SyncRecord *deleted = find(pc->engine->records(), QStringLiteral("conversation:") + RecordJson::uuidText(first));
        QVERIFY(deleted && deleted->isDeletion());
        const SyncRecord *renamed =
            find(pc->engine->records(), QStringLiteral("conversation:") + RecordJson::uuidText(second));
        // The time has not moved, and the first capture already used it for the first rename. What
        // comes after must be strictly larger to win over it.
        QVERIFY(renamed && renamed->clock > pc->wall);
        QCOMPARE(Conversation::fromJson(QJsonDocument::fromJson(*renamed->data).object()).title,
                 QStringLiteral("second"));
    }

    void deletionHeldByTheWorkerReachesTheStateFile()
    {
        // The engine goes (as at quit) while the worker holds the capture of
        // a deletion: the state file still tells it, or the next pass would
        // bring the conversation back.
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a")),
                                 StoreFixture::conversation(QStringLiteral("b"))});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        auto entered = std::make_shared<std::atomic<bool>>(false);
        // Sleeps without waiting for a release, because the test's thread is about to block in the
        // engine's destructor and could not release anything.
        FolderSync::setCaptureGateForTesting([entered] {
            *entered = true;
            QThread::msleep(300);
        });
        const auto ungate = qScopeGuard([] { FolderSync::setCaptureGateForTesting({}); });
        const QUuid gone = store->conversations().at(0).id;
        removeConversation(*store, gone);
        DataChangedNotifier::post();
        QTRY_VERIFY_WITH_TIMEOUT(*entered, TAVREL_TEST_WAIT_MS);
        // Must wait for the held capture and then write its result before it returns, as nothing
        // else is left to do it.
        pc->engine.reset();
        const QList<SyncRecord> stored = SyncEnvelope::decode(m_fixture->readFile(stateFile())).records;
        const SyncRecord *deleted = find(stored, QStringLiteral("conversation:") + RecordJson::uuidText(gone));
        // Both parts matter: with no record, or with a live one, the next start would have no
        // trace that the conversation was deleted.
        QVERIFY(deleted && deleted->isDeletion());
    }

    // An import of thousands from an export, with the engine attached as
    // the application attaches it, then a quit: once its capture is in,
    // while the worker holds it, or right after the import, before the
    // library is even written. Every conversation reaches the library file
    // and, by the next start at the latest, the sync state.
    void importIsKeptThroughAQuit_data()
    {
        QTest::addColumn<QString>("quit");
        QTest::newRow("once captured") << QStringLiteral("captured");
        QTest::newRow("while captured") << QStringLiteral("capturing");
        QTest::newRow("right after the import") << QStringLiteral("at once");
    }

    void importIsKeptThroughAQuit()
    {
        QFETCH(QString, quit);
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("avant"))});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        ExportArchive archive;
        QSet<QString> chosen;
        // 4200 chats with one message each, the identifiers all chosen, so with the one already
        // there the library must come to 4201.
        for (int n = 0; n < 4200; ++n) {
            const QString id = QString::number(n);
            archive.conversations.append(ExportArchive::Chat{id,
                                                             QStringLiteral("importée %1").arg(n),
                                                             {{QStringLiteral("user"), QStringLiteral("question %1").arg(n)}},
                                                             std::nullopt,
                                                             std::nullopt});
            chosen.insert(id);
        }
        auto entered = std::make_shared<std::atomic<bool>>(false);
        // The gate is set for this row alone: in the others the capture runs at its own pace. It
        // just sleeps, since the thread that would release it is the one that waits in the
        // engine's end.
        if (quit == QLatin1String("capturing")) {
            FolderSync::setCaptureGateForTesting([entered] {
                *entered = true;
                QThread::msleep(300);
            });
        }
        const auto ungate = qScopeGuard([] { FolderSync::setCaptureGateForTesting({}); });
        Cancellation stop;
        QVERIFY(Async::waitFor(store->importArchiveInBackground(archive, chosen, false, stop.token(), {})));
        QCOMPARE(store->conversations().size(), 4201);

        // Brings the engine to the point of the row before the quit. "at once" waits for nothing,
        // so the engine may go before it has seen the import.
        if (quit == QLatin1String("captured")) {
            QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing() &&
                                         missingConversations(*store, pc->engine->records()).isEmpty(),
                                     60000);
        } else if (quit == QLatin1String("capturing")) {
            QTRY_VERIFY_WITH_TIMEOUT(*entered, 60000);
        }
        // The quit: the engine settles and writes its state file, the store
        // its library.
        pc->engine.reset();
        // Without this the file read by the next start could still be the library from before the
        // import.
        store->waitForSaves();
        // For the quit right after the import the state file is not required to be complete. The
        // check at the end of the test covers that row, after the next start has captured what was
        // left.
        if (quit != QLatin1String("at once")) {
            const QList<SyncRecord> stored = SyncEnvelope::decode(m_fixture->readFile(stateFile())).records;
            QCOMPARE(missingConversations(*store, stored), QStringList());
        }
        // Taken away before the second start, so its captures are not slowed by the sleep of the
        // first.
        FolderSync::setCaptureGateForTesting({});

        // The next start.
        store.reset();
        // The old store is gone first, so a single store has the library file open. The engine
        // that pointed to it was destroyed before it.
        store = m_fixture->makeStore();
        QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
        QCOMPARE(store->conversations().size(), 4201);
        // Makes a new engine in the same SyncComputer, which reads the state file the quit left
        // behind.
        pc->make(m_fixture->preferences(), stateFile());
        pc->attach(store.get());
        pc->settle();
        QCOMPARE(missingConversations(*store, pc->engine->records()), QStringList());
    }

    void usageIsTakenOnceTheJournalIsIn()
    {
        {
            UsageJournal earlier(journalFile());
            earlier.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 2, {}, 1.0));
            earlier.append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 3, 4, {}, 1.0));
        }
        auto store = storeOfOne();
        // With no permits the journal's load blocks in the gate until the test releases some.
        auto gate = std::make_shared<QSemaphore>(0);
        UsageJournal::setLoadGateForTesting([gate] { gate->acquire(); });
        // Removes the gate, then frees a load that may still be blocked in it. Many permits are
        // released so that no acquire is left waiting, whatever their number.
        const auto ungate = qScopeGuard([gate] {
            UsageJournal::setLoadGateForTesting({});
            gate->release(100);
        });
        auto pc = computer();
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile(), true);
        pc->attach(store.get());
        // The last argument of useJournal() lets the load run apart from this thread, so the
        // journal is still empty here and the gate keeps it so.
        QVERIFY(!pc->journal->isLoaded());
        // Nothing is recorded while the load is pending. An unread journal must not pass for an
        // empty one.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")), QList<qint64>());

        // Once read, the journal's events are captured with no notice nor
        // pass asking for it: the engine asks as the journal tells its load
        // (it connected before this test did), not at some later time.
        std::optional<bool> capturingAtLoad;
        connect(pc->journal.get(), &UsageJournal::loaded, this,
                [&] { capturingAtLoad = pc->engine->capturing(); });
        gate->release(100);
        SyncComputer::waitLoaded(*pc->journal);
        QCOMPARE(capturingAtLoad, std::optional<bool>(true));
        // Both events of the file get their record from the capture that the load itself started.
        QTRY_COMPARE_WITH_TIMEOUT(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), 2, TAVREL_TEST_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing(), TAVREL_TEST_WAIT_MS);
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // Answers appended to a long journal: each capture takes the new event
    // alone, and no append copies the journal's events, whatever the engine
    // holds of them.
    void answerCapturesOnlyItsOwnUsage()
    {
        const double now = RecordDate::now();
        constexpr int year = 2000;
        writePastUsage(year, now);
        auto store = storeOfOne();
        auto pc = computer();
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile());
        pc->attach(store.get());
        // The first capture took the past, so each capture below has one new event to find among
        // 2000.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year);

        // The first answer since the start may take the whole journal.
        QList<UsageEvent> answers;
        qint64 taken = 0;
        for (int n = 0; n < 3; ++n) {
            ++pc->wall;
            answers.append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), n, 4, {}, 1.0, true,
                                      QUuid::createUuid(), now + n));
            // Taken anew in each round, so the check after the loop measures the last answer alone
            // and leaves out the first, which may read the whole journal.
            taken = FolderSync::usageEventsTakenForTesting();
            // This copy keeps the list's storage shared during the append, the case in which a
            // plain implicitly shared list would have to copy all its elements.
            const UsageEventList before = pc->journal->events();
            pc->journal->append(answers.last());
            QVERIFY(pc->journal->events().sharesFirst(before, before.size()));
            const QString key = QStringLiteral("usage:") + RecordJson::uuidText(answers.last().id);
            QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key), TAVREL_TEST_WAIT_MS);
            pc->settle();
            // The time moves before each answer, so each record takes the exact wall time with no
            // step added for uniqueness.
            QCOMPARE(find(pc->engine->records(), key)->clock, pc->wall);
            QCOMPARE(*find(pc->engine->records(), key)->data, SyncCodec::encode(answers.last()));
        }
        QCOMPARE(FolderSync::usageEventsTakenForTesting() - taken, 1);
        // 2000 past events and 3 answers, each with one record. The earlier captures must not have
        // dropped or doubled what they did not look at.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year + 3);
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // A year of usage: the capture after an answer (or after events merged
    // into the journal) goes through the events added alone, not through
    // every event the journal holds, and issues a record for each of them.
    void captureGoesThroughTheAddedEventsAlone_data()
    {
        QTest::addColumn<int>("merged");
        QTest::newRow("an answer") << 0;
        // In this row each round merges 300 events into the middle of the journal before its
        // answer, so the additions are not all at the end of the list.
        QTest::newRow("events merged, then an answer") << 300;
    }

    void captureGoesThroughTheAddedEventsAlone()
    {
        QFETCH(int, merged);
        const double now = RecordDate::now();
        constexpr int year = 3000;
        writePastUsage(year, now);
        auto store = storeOfOne();
        auto pc = computerWithJournal(*store);
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year);

        QList<UsageEvent> added;
        for (int round = 0; round < 2; ++round) {
            QList<UsageEvent> incoming;
            // Half a second off the past events, which are one second apart. The merged ones fall
            // between them and cannot be found by looking at the tail.
            for (int n = 0; n < merged; ++n)
                incoming.append(answerAt(now - year + n + 0.5));
            ++pc->wall;
            const qint64 walked = FolderSync::usageWalkedForTesting();
            if (!incoming.isEmpty())
                pc->journal->merge(incoming);
            const UsageEvent answer = answerAt(now + round);
            pc->journal->append(answer);
            // Collected over both rounds, so the records of the first are checked again after the
            // second capture.
            added += incoming;
            added.append(answer);
            const QString key = QStringLiteral("usage:") + RecordJson::uuidText(answer.id);
            QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key), TAVREL_TEST_WAIT_MS);
            pc->settle();
            // The first capture after the start may go through the whole journal.
            if (round > 0)
                QCOMPARE(FolderSync::usageWalkedForTesting() - walked, qint64(merged + 1));
        }
        for (const UsageEvent &event : std::as_const(added)) {
            const SyncRecord *record =
                find(pc->engine->records(), QStringLiteral("usage:") + RecordJson::uuidText(event.id));
            QVERIFY(record);
            QCOMPARE(*record->data, SyncCodec::encode(event));
            // The wall time advanced once per round and is now that of the second. The first
            // round's records may be one below it, but not at clock 1 as if found at the start.
            QCOMPARE(record->clock >= pc->wall - 1, true);
        }
        // In the merged row 3000 + 2 * 301 = 3602.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year + added.size());
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // Events received by the thousand join the journal's list: the capture
    // after them takes those alone, not the whole list again.
    void manyReceivedEventsAreTakenAlone()
    {
        const double now = RecordDate::now();
        // The past is spread over three times its number of seconds, one event each 3 s from now -
        // 6000 to now - 3, which leaves gaps for those received.
        constexpr int year = 2000;
        constexpr int received = 5000;
        const auto event = [](const QString &engine, int n, double date) {
            return UsageEvent(engine, QStringLiteral("m"), n, 2, {}, 1.0, true, QUuid::createUuid(), date);
        };
        {
            QList<UsageEvent> events;
            for (int n = 0; n < year; ++n)
                events.append(event(QStringLiteral("gpt"), n, now - 3 * year + 3 * n));
            UsageJournal earlier(journalFile());
            earlier.merge(events);
        }
        auto store = storeOfOne();
        auto pc = computer();
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile());
        pc->attach(store.get());
        // The first answer since the start may take the whole journal.
        ++pc->wall;
        pc->journal->append(event(QStringLiteral("claude"), 0, now));
        // This first capture after the start gets the whole journal out of the way before the
        // counter is read.
        QTRY_VERIFY_WITH_TIMEOUT(clocksOf(pc->engine->records(), QStringLiteral("usage")).size() == year + 1, TAVREL_TEST_WAIT_MS);
        pc->settle();

        // Dated between those held: the merge puts them in date order.
        QList<UsageEvent> incoming;
        // Dates from now - 5999 to now - 1000, so the 5000 events spread through most of the past,
        // and the merge has to reorder a list the engine already holds a version of.
        for (int n = 0; n < received; ++n)
            incoming.append(event(QStringLiteral("mistral"), n, now - 3 * year + 1 + n));
        const qint64 taken = FolderSync::usageEventsTakenForTesting();
        pc->journal->merge(incoming);
        // The merge may be captured with the old time, the answer with the new one. The test does
        // not depend on which, as it checks data and counts.
        ++pc->wall;
        const UsageEvent answer = event(QStringLiteral("claude"), 1, now + 1);
        pc->journal->append(answer);
        const QString key = QStringLiteral("usage:") + RecordJson::uuidText(answer.id);
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key), TAVREL_TEST_WAIT_MS);
        pc->settle();
        // 5000 received and 1 answer. Taking the whole list again would give at least 7000.
        QCOMPARE(FolderSync::usageEventsTakenForTesting() - taken, received + 1);
        // 2000 past events, 2 answers and 5000 received make 7002 records.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year + 2 + received);
        // The first and last of the merged events and the answer after them, so an error at either
        // end of the taken range would show.
        for (const UsageEvent &merged : {incoming.first(), incoming.last(), answer}) {
            const SyncRecord *record =
                find(pc->engine->records(), QStringLiteral("usage:") + RecordJson::uuidText(merged.id));
            QVERIFY(record);
            QCOMPARE(*record->data, SyncCodec::encode(merged));
        }
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // After the journal's load (or any change it cannot tell as additions)
    // a capture reads its whole list on the worker: an answer appended
    // meanwhile copies none of the events it holds.
    void wholeUsageIsReadOnTheWorker()
    {
        const double now = RecordDate::now();
        constexpr int year = 2000;
        writePastUsage(year, now);
        auto store = storeOfOne();
        // Two gates are used: this one holds the journal's load, and `release` further down holds
        // the capture that the load starts.
        auto loading = std::make_shared<QSemaphore>(0);
        UsageJournal::setLoadGateForTesting([loading] { loading->acquire(); });
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        // Lets go of both workers, the load first, since the capture that waits on `release` comes
        // after it.
        const auto ungate = qScopeGuard([loading, release] {
            UsageJournal::setLoadGateForTesting({});
            loading->release(100);
            *release = true;
            FolderSync::setCaptureGateForTesting({});
        });
        auto pc = computer();
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile(), true);
        pc->attach(store.get());
        // The capture made with no journal must be over before the gate is set, or it would be the
        // one caught by it, and the wait on `entered` would end too soon.
        QTRY_VERIFY_WITH_TIMEOUT(!pc->engine->capturing(), TAVREL_TEST_WAIT_MS);
        FolderSync::setCaptureGateForTesting([entered, release] {
            *entered = true;
            QDeadlineTimer deadline(std::chrono::seconds(30));
            while (!*release && !deadline.hasExpired())
                QThread::msleep(1);
        });
        const qint64 taken = FolderSync::usageEventsTakenForTesting();
        loading->release(100);
        SyncComputer::waitLoaded(*pc->journal);
        QTRY_VERIFY_WITH_TIMEOUT(*entered, TAVREL_TEST_WAIT_MS);
        // The whole list of 2000 was handed to this capture. That is the case to test, as the
        // answer that follows must still be appended without a copy.
        QCOMPARE(FolderSync::usageEventsTakenForTesting() - taken, year);
        ++pc->wall;
        const UsageEvent answer(QStringLiteral("claude"), QStringLiteral("m"), 7, 4, {}, 1.0, true,
                                QUuid::createUuid(), now);
        // Two holders besides the journal now share the storage: the held capture and this copy.
        // The append has to extend it without moving the first 2000 events.
        const UsageEventList before = pc->journal->events();
        pc->journal->append(answer);
        QVERIFY(pc->journal->events().sharesFirst(before, before.size()));
        *release = true;
        const QString key = QStringLiteral("usage:") + RecordJson::uuidText(answer.id);
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key), TAVREL_TEST_WAIT_MS);
        pc->settle();
        // The past once, and the answer that came too late for the held capture, taken by the one
        // after it.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year + 1);
        QCOMPARE(*find(pc->engine->records(), key)->data, SyncCodec::encode(answer));
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // The journal's list replaced (a duplicate answer dropped by its write)
    // while the pass's capture runs: the pass reads the whole list again on
    // the worker, never on this thread, and holds the list as it is now.
    void listReplacedDuringThePassCaptureIsReadOnTheWorker()
    {
        const double now = RecordDate::now();
        constexpr int year = 2000;
        writePastUsage(year, now);
        auto store = storeOfOne();
        auto pc = computer();
        pc->useJournal(journalFile(), m_fixture->preferences(), stateFile());
        const QString shared = m_fixture->xdg.root() + QStringLiteral("/shared");
        QVERIFY(QDir().mkpath(shared));
        pc->folder.choose(shared);
        // Lets the folder's queued signal arrive now, so it does not start or restart a pass later
        // in the test.
        QCoreApplication::processEvents(); // the folder change arrives queued
        // A pass needs the network, a folder and the engine switched on. Each is given and awaited
        // in turn, so the synchronize() below does run.
        pc->reachability->report(true);
        QTRY_VERIFY_WITH_TIMEOUT(pc->network.online(), 10000);
        pc->attach(store.get());
        pc->engine->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(pc->engine->folder().has_value(), TAVREL_TEST_WAIT_MS);
        // A full pass first, so the one studied later finds nothing to do but its own capture.
        Async::waitFor(pc->engine->synchronize());
        pc->settle();

        // The journal's worker is held by a merge: its writes wait, and the
        // copy the write drops is captured first.
        auto merging = std::make_shared<QSemaphore>(0);
        // Counts the merges that reached the gate, which tells when the journal's worker is busy.
        auto merges = std::make_shared<std::atomic<int>>(0);
        const auto unmerge = qScopeGuard([merging] {
            UsageJournal::setMergeGateForTesting({});
            merging->release(1000);
        });
        UsageJournal::setMergeGateForTesting([merging, merges] {
            ++*merges;
            merging->acquire();
        });
        // The empty merge adds nothing. It is there to keep the worker in the gate, so that the
        // writes of the appends below queue up behind it.
        pc->journal->mergeOnWorker([] { return QList<UsageEvent>(); });
        QTRY_COMPARE_WITH_TIMEOUT(merges->load(), 1, TAVREL_TEST_WAIT_MS);
        ++pc->wall;
        const UsageEvent answer(QStringLiteral("claude"), QStringLiteral("m"), 7, 4, {}, 1.0, true,
                                QUuid::createUuid(), now);
        // The same identifier with another output figure: a duplicate the journal will drop when
        // it writes, yet one that can be told apart in the records.
        UsageEvent copy = answer;
        copy.output = 99;
        pc->journal->append(answer);
        pc->journal->append(copy);
        const QString key = QStringLiteral("usage:") + RecordJson::uuidText(answer.id);
        QTRY_VERIFY_WITH_TIMEOUT(find(pc->engine->records(), key), TAVREL_TEST_WAIT_MS);
        pc->settle();
        // While both are in the list the later one gives the record. This is what the pass has to
        // correct once the duplicate is gone.
        QCOMPARE(*find(pc->engine->records(), key)->data, SyncCodec::encode(copy));

        // Set after settle(), so the next capture to enter the gate is the pass's own.
        CaptureHold hold;
        const auto entered = hold.entered;
        const auto release = hold.release;
        // A change the store tells no one of: the pass's capture takes it.
        store->updateConversation(store->conversations().first().id,
                                  [](Conversation &c) { c.title = QStringLiteral("renamed"); });
        bool passed = false;
        // A named variable, because the coroutine keeps reading its captures through the closure,
        // which must therefore live until the pass has ended.
        auto passing = [&]() -> QCoro::Task<void> {
            co_await pc->engine->synchronize();
            passed = true;
        };
        Async::detach(passing());
        QTRY_COMPARE_WITH_TIMEOUT(entered->load(), 1, TAVREL_TEST_WAIT_MS);
        merging->release(1000);
        // The write drops the duplicate, so the journal goes from 2002 events to 2001 while the
        // pass's capture is still held with the longer list.
        QTRY_VERIFY_WITH_TIMEOUT(pc->journal->events().size() == year + 1 && !pc->journal->isWriting(), TAVREL_TEST_WAIT_MS);
        // The answer appended first is the one kept, so the record made from the copy is now out
        // of date.
        QCOMPARE(pc->journal->events().last(), answer);
        // Read while the capture is still held, so the difference covers what the pass does once
        // it finds that the list was replaced under it.
        const qint64 walked = FolderSync::usageWalkedOnInterfaceThreadForTesting();
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(passed, TAVREL_TEST_WAIT_MS);
        // Zero walks on this thread, even though the whole list has to be read again.
        QCOMPARE(FolderSync::usageWalkedOnInterfaceThreadForTesting() - walked, 0);
        pc->settle();
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year + 1);
        // The record that held the copy now holds the answer. Keeping the first capture's result
        // would have left the figure 99 in the sync state.
        QCOMPARE(*find(pc->engine->records(), key)->data, SyncCodec::encode(answer));
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    // At quit, what the worker had not taken yet is captured on the worker:
    // this thread only waits for it, as it waits for the state file.
    void quitCapturesOnTheWorker_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("the application quits") << false;
        QTest::newRow("the engine is destroyed") << true;
    }

    void quitCapturesOnTheWorker()
    {
        QFETCH(bool, destroyed);
        const double now = RecordDate::now();
        constexpr int year = 2000;
        writePastUsage(year, now);
        auto store = storeOfOne();
        auto pc = computerWithJournal(*store);
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("usage")).size(), year);

        // In place before the append, so the capture of the answer is caught and is still
        // unfinished when the quit begins.
        CaptureHold hold;
        ++pc->wall;
        const UsageEvent answer = answerAt(now);
        pc->journal->append(answer);
        QTRY_COMPARE_WITH_TIMEOUT(hold.entered->load(), 1, TAVREL_TEST_WAIT_MS);
        // Read just before the quit, so that only what the quit does is counted.
        const qint64 walked = FolderSync::usageWalkedOnInterfaceThreadForTesting();
        *hold.release = true;
        QList<SyncRecord> held;
        // Both ways out must wait for the capture and then for the file. The records are kept for
        // comparison in the second case alone, as the first leaves no engine to ask.
        if (destroyed) {
            pc->engine.reset();
        } else {
            pc->engine->flushStateFile();
            held = pc->engine->records();
        }
        QCOMPARE(FolderSync::usageWalkedOnInterfaceThreadForTesting() - walked, 0);
        const QList<SyncRecord> stored = SyncEnvelope::decode(m_fixture->readFile(stateFile())).records;
        const SyncRecord *record = find(stored, QStringLiteral("usage:") + RecordJson::uuidText(answer.id));
        QVERIFY(record);
        QCOMPARE(*record->data, SyncCodec::encode(answer));
        // The past is still whole beside the new answer, so the write at quit was not made from a
        // partial list.
        QCOMPARE(clocksOf(stored, QStringLiteral("usage")).size(), year + 1);
        if (!destroyed)
            QCOMPARE(stored, held);
    }

    void firstAttachmentThenChanges()
    {
        const QList<Conversation> three{StoreFixture::conversation(QStringLiteral("a")),
                                        StoreFixture::conversation(QStringLiteral("b")),
                                        StoreFixture::conversation(QStringLiteral("c"))};
        m_fixture->writeLibrary(three);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        // Plain events given by hand in place of a journal, set before attach() so that the first
        // capture sees them.
        pc->usage = {SyncComputer::usageEvent(1), SyncComputer::usageEvent(2)};
        pc->attach(store.get());

        // Items seen for the first time get the oldest clock, so that a
        // version already in the sync folder wins over a possibly stale copy.
        const auto &records = pc->engine->records();
        QCOMPARE(records.size(), 5);
        QCOMPARE(clocksOf(records, QStringLiteral("conversation")), (QList<qint64>{1, 1, 1}));
        QCOMPARE(clocksOf(records, QStringLiteral("usage")), (QList<qint64>{1, 1}));
        // Default preferences get no record, so a new computer does not send its defaults over
        // settings made elsewhere.
        QVERIFY(!find(records, QStringLiteral("preferences:global")));
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, records);

        store->setInstructions(QStringLiteral("Réponds en vers."));
        store->applySettings(); // posts the data-changed notification
        pc->settle();
        const SyncRecord *preferences = find(pc->engine->records(), QStringLiteral("preferences:global"));
        QVERIFY(preferences);
        // The wall time is far above the 1 of the first records, so the first change takes it
        // unaltered.
        QCOMPARE(preferences->clock, pc->wall);
        QCOMPARE(SyncedPreferences::fromJson(QJsonDocument::fromJson(*preferences->data).object()).instructions,
                 QStringLiteral("Réponds en vers."));

        // A deletion keeps the key with a larger clock; two changes within one
        // millisecond differ by one.
        QList<Conversation> two = store->conversations();
        const Conversation gone = two.takeFirst();
        store->setConversations(two);
        store->save();
        store->waitForSaves();
        pc->settle();
        const SyncRecord *deletion = find(pc->engine->records(), conversationKey(gone));
        QVERIFY(deletion && deletion->isDeletion());
        // The preferences took the wall time and the test has not moved it since, so the deletion
        // gets the next value.
        QCOMPARE(deletion->clock, pc->wall + 1);
        // A record issued here carries this engine's own peer name, unlike one taken over from
        // elsewhere.
        QCOMPARE(deletion->peer, pc->engine->peer());
    }

    void remoteClockAheadIsFollowed()
    {
        auto store = m_fixture->makeStore();
        const qint64 wall = 1'750'000'000'000;
        const qint64 hourAhead = wall + 3'600'000;
        writeState({SyncRecord(QStringLiteral("project"), QStringLiteral("00000000-0000-4000-8000-000000000001"),
                               hourAhead, QStringLiteral("other"))});
        auto pc = computer();
        // Known right after construction, with no store attached: the clock is the largest one in
        // the state file.
        QCOMPARE(pc->engine->clock(), hourAhead);
        // The wall time is an hour behind, so the next clock is one past the stored one:
        // 1,750,003,600,000 gives 1,750,003,600,001. Going back to the wall time would make new
        // edits lose to older records.
        QCOMPARE(pc->engine->tick(), std::optional(hourAhead + 1));
    }

    // A record past the accepted bound (an earlier build accepted up to the
    // largest clock issued, and 2^62 before that) goes alone; the clock
    // restarts from the largest clock kept.
    void stateFileRecordPastTheBound_data()
    {
        QTest::addColumn<qint64>("clock");
        QTest::newRow("just past the accepted bound") << SyncCodec::acceptedClock + 1;
        QTest::newRow("the largest issued") << SyncCodec::maximumClock;
        QTest::newRow("2^62") << (qint64(1) << 62);
        QTest::newRow("just past the largest issued") << SyncCodec::maximumClock + 1;
        // One more than this value does not fit the type, so the clock must not be taken from the
        // record and then incremented.
        QTest::newRow("top of the signed range") << std::numeric_limits<qint64>::max();
    }
    void stateFileRecordPastTheBound()
    {
        QFETCH(qint64, clock);
        const qint64 hourAhead = 1'750'000'000'000 + 3'600'000;
        // An hour ahead but well within the bound, so it must be kept. It shows that one bad
        // record does not cost the others in the file.
        const SyncRecord kept(QStringLiteral("project"), QStringLiteral("00000000-0000-4000-8000-000000000002"),
                              hourAhead, QStringLiteral("other"));
        writeState({SyncRecord(QStringLiteral("project"), QStringLiteral("00000000-0000-4000-8000-000000000001"), clock,
                               QStringLiteral("other")),
                    kept});
        auto pc = computer();
        QCOMPARE(pc->engine->records(), QList{kept});
        // Had the refused record still counted, the clock would stand at its value and leave
        // little or no room for new edits.
        QCOMPARE(pc->engine->clock(), hourAhead);
        QCOMPARE(pc->engine->tick(), std::optional(hourAhead + 1));
    }

    // The clock stops at the bound rather than issue what others refuse
    // (0 stands for no value); only the wall clock can take it there.
    void tickStopsAtTheBound_data()
    {
        QTest::addColumn<qint64>("wall");
        QTest::addColumn<QList<qint64>>("ticks");
        const qint64 top = SyncCodec::maximumClock;
        // From one below the top the clock issues top - 1, then top, and then no value.
        QTest::newRow("one below the bound") << top - 1 << QList<qint64>{top - 1, top, 0};
        // A wall time past the top gives no value at all, the first time included, and the clock
        // must stay where it was.
        QTest::newRow("past the bound") << top + 1 << QList<qint64>{0, 0};
    }
    void tickStopsAtTheBound()
    {
        QFETCH(qint64, wall);
        QFETCH(QList<qint64>, ticks);
        auto pc = computer();
        const qint64 before = pc->engine->clock();
        pc->wall = wall;
        for (const qint64 expected : ticks)
            QCOMPARE(pc->engine->tick().value_or(0), expected);
        // A refused tick leaves no mark: past the bound the clock keeps its earlier value,
        // otherwise it ends on the bound it reached.
        QCOMPARE(pc->engine->clock(), wall > SyncCodec::maximumClock ? before : SyncCodec::maximumClock);
    }

    // A record at the accepted bound takes the clock no further than a wide
    // margin below it: the records issued next are still accepted everywhere.
    void stateFileRecordAtTheAcceptedBound()
    {
        const SyncRecord atTheBound(QStringLiteral("project"), QStringLiteral("00000000-0000-4000-8000-000000000001"),
                                    SyncCodec::acceptedClock, QStringLiteral("other"));
        writeState({atTheBound});
        auto pc = computer();
        // The bound itself is accepted, unlike the value one above it in the previous test.
        QCOMPARE(pc->engine->records(), QList{atTheBound});
        const std::optional<qint64> next = pc->engine->tick();
        QVERIFY(next && *next < SyncCodec::acceptedClock);
    }

    void noCaptureWithoutStoreOrWhileFrozen()
    {
        auto store = storeOfOne();
        auto pc = computer();
        // With no store there is no library to compare with. Taking that for an empty one would
        // turn known items into deletions.
        pc->engine->captureLocal();
        QVERIFY(pc->engine->records().isEmpty());
        QVERIFY(!QFile::exists(stateFile()));

        pc->attach(store.get());
        const auto before = pc->engine->records();
        // Flushed before the file is read, so the bytes kept for comparison are those of the
        // finished first write.
        pc->engine->flushStateFile();
        const QByteArray file = m_fixture->readFile(stateFile());
        const QStringList folders = Async::waitFor(pc->engine->prepareForReset());
        // No sync folder was chosen, so there is none to report.
        QVERIFY(folders.isEmpty());
        // Still true after the preparation has ended. This is what keeps captures out until the
        // reset is over.
        QVERIFY(pc->engine->applying());
        // The emptied library is what a reset leaves. A capture now would record its conversation
        // as deleted and spread that to other computers.
        store->setConversations({});
        store->save();
        store->waitForSaves();
        pc->engine->captureLocal();
        QCOMPARE(pc->engine->records(), before);
        pc->engine->flushStateFile();
        // The flush has nothing new to write, so the bytes are those from before the reset.
        QCOMPARE(m_fixture->readFile(stateFile()), file);
    }

    void stateFileIsTheEnvelopeAfterEachChange()
    {
        // Records that did not change are written from their kept encoding:
        // the file must still be byte for byte the envelope's encoding.
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a")),
                                 StoreFixture::conversation(QStringLiteral("b")),
                                 StoreFixture::conversation(QStringLiteral("c"))});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        // A usage event beside the conversations, so records of two kinds are written side by
        // side.
        pc->usage = {SyncComputer::usageEvent(1)};
        pc->attach(store.get());
        // Compares with an encoding made from scratch. A kept piece that is stale, misplaced or
        // badly joined to its neighbours would change the bytes.
        const auto fileIsTheEnvelope = [&] {
            pc->engine->flushStateFile();
            SyncEnvelope envelope;
            envelope.records = pc->engine->records();
            return m_fixture->readFile(stateFile()) == SyncCodec::encode(envelope);
        };
        QVERIFY(fileIsTheEnvelope());

        QList<Conversation> conversations = store->conversations();
        // A record in the middle of the library changes, with text outside ASCII, so its encoding
        // is longer in bytes than in characters.
        conversations[1].title = QStringLiteral("Renommée « ici »");
        store->setConversations(conversations);
        store->save();
        store->waitForSaves();
        QVERIFY(fileIsTheEnvelope());

        // One gone and one new in the same change: the kept encodings must follow their records
        // and not their positions.
        conversations.removeFirst();
        conversations.append(StoreFixture::conversation(QStringLiteral("d")));
        store->setConversations(conversations);
        ++pc->wall;
        store->save();
        store->waitForSaves();
        QVERIFY(fileIsTheEnvelope());
        // Three live conversations, the deletion and one usage event.
        QCOMPARE(pc->engine->records().size(), 5); // the first one as a deletion

        pc->usage.append(SyncComputer::usageEvent(2));
        // Events set by hand come with no notice, so the capture is asked for directly.
        pc->engine->captureLocal();
        QVERIFY(fileIsTheEnvelope());
        pc->engine->flushStateFile();
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, pc->engine->records());
    }

    void duplicateKeysInTheStateFile_data()
    {
        QTest::addColumn<qint64>("firstClock");
        QTest::addColumn<qint64>("secondClock");
        QTest::addColumn<bool>("firstStays");
        QTest::newRow("newer second") << qint64(7) << qint64(9) << false;
        QTest::newRow("newer first") << qint64(9) << qint64(7) << true;
        // With equal clocks the peer cannot decide either, as both records have the same one, so
        // the order in the file does.
        QTest::newRow("equal: first listed") << qint64(7) << qint64(7) << true;
    }
    void duplicateKeysInTheStateFile()
    {
        QFETCH(qint64, firstClock);
        QFETCH(qint64, secondClock);
        QFETCH(bool, firstStays);
        const QString id = QStringLiteral("00000000-0000-4000-8000-000000000001");
        const SyncRecord first(QStringLiteral("project"), id, firstClock, QStringLiteral("p"), QByteArray("first"));
        const SyncRecord second(QStringLiteral("project"), id, secondClock, QStringLiteral("p"), QByteArray("second"));
        writeState({first, second});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        QList<SyncRecord> projects;
        // The list is gathered by kind, so both a second record of the key and a missing one would
        // show in the comparison.
        for (const SyncRecord &r : pc->engine->records()) {
            if (r.kind == QLatin1String("project"))
                projects.append(r);
        }
        QCOMPARE(projects, QList{firstStays ? first : second});
    }

    void stateFileIsPrivate()
    {
        m_fixture->writeFile(stateFile(), "{}");
        // Made readable by others on purpose. The write that follows must end with 0600 and not
        // take over the mode of the file it replaces.
        QVERIFY(::chmod(QFile::encodeName(stateFile()).constData(), 0644) == 0);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        pc->engine->flushStateFile();
        QCOMPARE(modeOf(stateFile()), mode_t(0600));
    }

    void damagedStateFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("garbage");
        QTest::newRow("truncated") << QByteArray(R"({"records":[{"clock":5,"id":)");
        // Well-formed JSON whose records are an object where a list is expected, so parsing
        // succeeds and the shape has to be checked.
        QTest::newRow("wrong shape") << QByteArray(R"({"records":{},"schema":1})");
    }
    void damagedStateFile()
    {
        QFETCH(QByteArray, content);
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a"))});
        m_fixture->writeFile(stateFile(), content);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        // Damaged content counts as no state: no records, a clock of 0 and no message. The engine
        // must still start and make a new file from the library.
        QVERIFY(pc->engine->records().isEmpty());
        QCOMPARE(pc->engine->clock(), 0);
        QVERIFY(!pc->engine->status());
        pc->attach(store.get());
        // Taken as first seen, since nothing tells which version is newer. A copy held elsewhere
        // with a real clock will win.
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("conversation")), QList<qint64>{1});
        QCOMPARE(m_fixture->readFile(m_fixture->libraryPath()).isEmpty(), false);
    }

    // A state file over the cap is not "no state" (every item issued at
    // clock 1 again with new edits below the old clocks), nor a reason to
    // stop for good: its largest clock is kept, the library is taken as a
    // joining computer's, and a smaller file replaces it.
    void stateFileOverTheCapStartsAfresh()
    {
        const qint64 hourAhead = 1'750'000'000'000 + 3'600'000;
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("a"))});
        QList<SyncRecord> records;
        for (int n = 1; n <= 50; ++n)
            records.append(SyncRecord(QStringLiteral("project"),
                                      QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')),
                                      n == 7 ? hourAhead : n, QStringLiteral("p"), QByteArray(200, 'z')));
        writeState(records);
        const QByteArray state = m_fixture->readFile(stateFile());
        // One byte below the file's size, so the file is over the cap by the smallest amount
        // possible.
        SyncFiles::setMaximumSizeForTesting(state.size() - 1);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        const QString status = pc->engine->status().value_or(QString());
        QVERIFY2(status.startsWith(QStringLiteral("Le fichier d’état de la synchronisation pesait")),
                 qPrintable(status));
        QCOMPARE(clocksOf(pc->engine->records(), QStringLiteral("conversation")), QList<qint64>{1});
        // The old records are dropped, not turned into deletions, although no such project exists
        // in the library.
        QVERIFY(clocksOf(pc->engine->records(), QStringLiteral("project")).isEmpty());
        QVERIFY(pc->engine->clock() >= hourAhead);

        store->setConversations({});
        QVERIFY(pc->engine->captureLocal());
        // The emptied library gives a deletion, issued above the clock kept from the file. Below
        // it, the deletion would lose to records others already have.
        QVERIFY(clocksOf(pc->engine->records(), QStringLiteral("conversation")).first() > hourAhead);
        pc->engine->flushStateFile();
        SyncEnvelope envelope;
        envelope.records = pc->engine->records();
        // The new file holds the few records left and fits under the cap that is still in force.
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
    }

    // The first capture is taken a moment after the store is attached: a
    // conversation deleted or renamed meanwhile is a change like any other.
    void changesBeforeTheFirstCaptureAreKept()
    {
        const Conversation gone = StoreFixture::conversation(QStringLiteral("gone"));
        const Conversation renamed = StoreFixture::conversation(QStringLiteral("before"));
        m_fixture->writeLibrary({gone, renamed});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        // The engine's own attach() returns before the first capture is taken, which leaves room
        // for the changes below. whenReady() further down is what waits for it.
        pc->engine->attach(store.get());
        QList<Conversation> left;
        // Copied by value, because the title of one is changed before it joins the new list.
        for (Conversation c : store->conversations()) {
            if (c.id == renamed.id)
                c.title = QStringLiteral("after");
            if (c.id != gone.id)
                left.append(c);
        }
        store->setConversations(left);
        store->save();
        store->waitForSaves();
        Async::waitFor(pc->engine->whenReady());
        const SyncRecord *deletion = find(pc->engine->records(), conversationKey(gone));
        // The conversation was in the library when the engine was attached and has no record yet.
        // Without a deletion its disappearance would go unnoticed and other computers would bring
        // it back.
        QVERIFY(deletion);
        QVERIFY(deletion->isDeletion());
        QVERIFY(deletion->clock >= pc->wall);
        // Not the clock 1 of an item first seen, which older copies beat.
        const SyncRecord *rename = find(pc->engine->records(), conversationKey(renamed));
        QVERIFY(rename);
        QVERIFY(rename->clock >= pc->wall);
        QCOMPARE(Conversation::fromJson(QJsonDocument::fromJson(*rename->data).object()).title,
                 QStringLiteral("after"));
    }

    void firstCaptureIsTakenOffTheInterfaceThread()
    {
        // The start's capture of the whole library runs on the worker; an
        // edit made while it runs is captured after it.
        const Conversation kept = StoreFixture::conversation(QStringLiteral("kept"));
        const Conversation edited = StoreFixture::conversation(QStringLiteral("before"));
        m_fixture->writeLibrary({kept, edited});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        // Set before attach(), so the very first capture is the one held.
        FolderSync::setCaptureGateForTesting([entered, release] {
            *entered = true;
            QDeadlineTimer deadline(std::chrono::seconds(30));
            while (!*release && !deadline.hasExpired())
                QThread::msleep(1);
        });
        const auto ungate = qScopeGuard([release] {
            *release = true;
            FolderSync::setCaptureGateForTesting({});
        });
        pc->engine->attach(store.get());
        QTRY_VERIFY_WITH_TIMEOUT(*entered, TAVREL_TEST_WAIT_MS);
        // Not ready as long as the first capture runs, so callers that wait for readiness do not
        // see half a state.
        QVERIFY(!pc->engine->ready());
        // Made after the capture was handed the library. Its result holds the old title, and the
        // notice must lead to another capture.
        store->updateConversation(edited.id, [](Conversation &c) { c.title = QStringLiteral("after"); });
        DataChangedNotifier::post();
        *release = true;
        Async::waitFor(pc->engine->whenReady());
        pc->settle();
        const SyncRecord *record = find(pc->engine->records(), conversationKey(edited));
        QVERIFY(record);
        // The edit counts as a change, with a current clock, and is not folded into the first
        // sight of the conversation at clock 1.
        QVERIFY(record->clock >= pc->wall);
        QCOMPARE(Conversation::fromJson(QJsonDocument::fromJson(*record->data).object()).title,
                 QStringLiteral("after"));
        QVERIFY(find(pc->engine->records(), conversationKey(kept)));
    }

    // Once its first capture is in, the engine holds each conversation once,
    // in the source of its record: no spare list of the library, no second
    // copy beside each encoding. Besides that copy, what it keeps of a
    // conversation (its key, fingerprint, record, baseline and state file
    // entries) is well under two records' size and a kilobyte; the heap is
    // read once the workers have let go of what they held.
    void firstCaptureHoldsEachConversationOnce()
    {
        constexpr int count = 2000;
        writeNumberedLibrary(count);
        auto store = m_fixture->makeStore();
        // Makes sure the library is in before the heap is measured, so the store's own copy is not
        // charged to the engine.
        QCOMPARE(store->conversations().size(), count);
        auto pc = computer();
        const qint64 before = heapInUse();
        pc->attach(store.get());
        pc->settle();
        pc->engine->flushStateFile();
        // The bound grows with the number of conversations, and with 2000 of them the engine's
        // fixed costs weigh little on each. A second copy or a kept encoding of each one is what
        // it is meant to catch.
        const qint64 bound = count * qint64(2 * sizeof(Conversation) + 1024);
        // Polled, because the workers may free what they held shortly after the state file is
        // written.
        QTRY_VERIFY2_WITH_TIMEOUT(heapInUse() - before < bound,
                                  qPrintable(QStringLiteral("%1 bytes kept per conversation, %2 at most")
                                                 .arg((heapInUse() - before) / count)
                                                 .arg(bound / count)),
                                  10000);
        QCOMPARE(pc->engine->records().size(), count);
    }

    void editWhileClosedIsKept()
    {
        Conversation c = StoreFixture::conversation(QStringLiteral("before"));
        // The state as the last session left it: the old title at clock 40. The library written
        // next differs from it.
        const SyncRecord old(QStringLiteral("conversation"), RecordJson::uuidText(c.id), 40, QStringLiteral("p"),
                             SyncCodec::encode(c));
        writeState({old});
        c.title = QStringLiteral("edited while closed");
        m_fixture->writeLibrary({c});
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        const SyncRecord *record = find(pc->engine->records(), conversationKey(c));
        QVERIFY(record);
        // The record's bytes differ from the library's, so the edit is issued with the current
        // time. Kept at 40 or taken at 1, it would lose to the old version on other computers.
        QCOMPARE(record->clock, pc->wall);
        QCOMPARE(*record->data, SyncCodec::encode(store->conversations().first()));
    }

    void unchangedItemWithRecordIsNotReissued()
    {
        const Conversation c = StoreFixture::conversation(QStringLiteral("same"));
        m_fixture->writeLibrary({c});
        auto store = m_fixture->makeStore();
        // Encoded from the conversation as the store loaded it, so the bytes are the ones the
        // engine will compare with.
        const SyncRecord held(QStringLiteral("conversation"), RecordJson::uuidText(c.id), 40, QStringLiteral("p"),
                              SyncCodec::encode(store->conversations().first()));
        writeState({held});
        auto pc = computer();
        pc->attach(store.get());
        // The whole record is compared: clock 40 and peer "p" must survive. A new clock at each
        // start would make an old copy look like a recent edit.
        QCOMPARE(*find(pc->engine->records(), conversationKey(c)), held);
    }

    // The engine keeps each conversation's record as the conversation, not
    // its bytes, also for records read from the state file; the file and
    // the records read the same as ever.
    void conversationRecordsHoldNoSecondCopy()
    {
        const Conversation kept = StoreFixture::conversation(QStringLiteral("gardée"));
        // Quotes, an accent and a character outside the basic plane, so bytes made again from the
        // conversation must match in escaping and encoding too.
        const Conversation other = StoreFixture::conversation(QStringLiteral("autre « é » \U0001F600"));
        m_fixture->writeLibrary({kept, other});
        auto store = m_fixture->makeStore();
        const SyncRecord held(QStringLiteral("conversation"), RecordJson::uuidText(kept.id), 40, QStringLiteral("p"),
                              SyncCodec::encode(store->conversations().first()));
        // One conversation has a record in the file and the other has none, so both ways for a
        // record to come about are covered.
        writeState({held});
        auto pc = computer();
        pc->attach(store.get());
        const auto checkRecords = [&] {
            pc->engine->flushStateFile();
            SyncEnvelope envelope;
            envelope.records = pc->engine->records();
            QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
            // One record per conversation and nothing else, as the preferences are untouched and
            // there is no usage.
            QCOMPARE(pc->engine->records().size(), store->conversations().size());
            for (const Conversation &c : store->conversations()) {
                const SyncRecord *record = find(pc->engine->records(), conversationKey(c));
                QVERIFY(record);
                // Tells that the record's data comes from a conversation it refers to. The
                // comparison after it shows that reading it still gives the codec's bytes.
                QVERIFY(record->data.conversation());
                QCOMPARE(*record->data, SyncCodec::encode(c));
            }
        };
        checkRecords();
        // A check that fails inside the lambda returns from the lambda alone.
        if (QTest::currentTestFailed())
            return;
        // Not issued again: the same clock and peer, read from the store.
        QCOMPARE(*find(pc->engine->records(), conversationKey(kept)), held);

        QList<Conversation> conversations = store->conversations();
        conversations.last().title = QStringLiteral("renommée");
        // A new message as well as a new title, so the record has to follow the messages and not
        // just the fields beside them.
        conversations.last().messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour")));
        store->setConversations(conversations);
        ++pc->wall;
        store->save();
        store->waitForSaves();
        checkRecords();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(find(pc->engine->records(), conversationKey(conversations.last()))->clock, pc->wall);
    }

    void peerAndSwitchesAtConstruction()
    {
        {
            auto pc = computer();
            // A UUID as text without braces is 36 characters long, here in capitals. Other
            // computers compare it as plain text.
            QCOMPARE(pc->engine->peer().size(), 36);
            QCOMPARE(pc->engine->peer(), pc->engine->peer().toUpper());
            // The defaults are written to the preferences at construction, so they can be read
            // there before anyone touches the switches.
            QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudIncludePreferences")), std::optional(true));
            QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudIncludeUsage")), std::optional(true));
            pc->engine->setIncludeUsage(false);
            // Saved as the switch is set, with no need for the engine to end first.
            QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudIncludeUsage")), std::optional(false));
        }
        const QString peer = *m_fixture->preferences().string(QStringLiteral("cloudPeer"));
        {
            auto pc = computer();
            // A new engine on the same preferences is the same computer to the others, and the
            // switch set before is kept.
            QCOMPARE(pc->engine->peer(), peer);
            QVERIFY(!pc->engine->includeUsage());
        }
        m_fixture->preferences().remove(QStringLiteral("cloudPeer"));
        auto pc = computer();
        // With the stored name removed a new one is made and saved, so the engine is taken for
        // another computer from then on.
        QVERIFY(pc->engine->peer() != peer);
        QCOMPARE(m_fixture->preferences().string(QStringLiteral("cloudPeer")), std::optional(pc->engine->peer()));
    }

    void wrongTypesFallBack()
    {
        // Values of the wrong type count as absent: usage is included by default, sync is off and
        // no last success is known. Read as false or as a number they would change what the user
        // had.
        m_fixture->preferences().update(QJsonObject{{QStringLiteral("cloudIncludeUsage"), QStringLiteral("no")},
                                                    {QStringLiteral("cloudEnabled"), 3},
                                                    {QStringLiteral("cloudLastSuccessfulSync"), QStringLiteral("x")}});
        auto pc = computer();
        QVERIFY(pc->engine->includeUsage());
        QVERIFY(!pc->engine->enabled());
        QVERIFY(!pc->engine->lastSuccessfulSync());
    }

    void kindFilter_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("preferencesOn");
        QTest::addColumn<bool>("usageOn");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("usage off") << "usage" << true << false << false;
        QTest::newRow("usage on") << "usage" << false << true << true;
        QTest::newRow("preferences off") << "preferences" << false << true << false;
        QTest::newRow("conversation, both off") << "conversation" << false << false << true;
        // The two switches name what they leave out. A kind this version does not know passes, so
        // it is not lost on its way between other computers.
        QTest::newRow("unknown kind, both off") << "gadget" << false << false << true;
    }
    void kindFilter()
    {
        QFETCH(QString, kind);
        QFETCH(bool, preferencesOn);
        QFETCH(bool, usageOn);
        QFETCH(bool, allowed);
        auto pc = computer();
        pc->engine->setIncludePreferences(preferencesOn);
        pc->engine->setIncludeUsage(usageOn);
        // The rows set both switches, so a switch that acted on the other's kind would show.
        QCOMPARE(pc->engine->allowed(kind), allowed);
    }

    void stateFileKeepsFilteredKinds()
    {
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->usage = {SyncComputer::usageEvent(1)};
        // Both switches are off before the first capture, so neither kind is recorded by chance
        // while it was still on.
        pc->engine->setIncludePreferences(false);
        pc->engine->setIncludeUsage(false);
        pc->attach(store.get());
        store->setGlobalContext(QStringLiteral("Lyon"));
        store->applySettings();
        QStringList kinds;
        pc->engine->flushStateFile();
        // Usage and preferences are recorded and stored all the same. The switches decide what is
        // exchanged, and the state stays complete for when they are turned on again.
        for (const SyncRecord &r : SyncEnvelope::decode(m_fixture->readFile(stateFile())).records)
            kinds.append(r.kind);
        QVERIFY(kinds.contains(QStringLiteral("usage")));
        QVERIFY(kinds.contains(QStringLiteral("preferences")));
    }

    void envelopeEncoderWritesTheCodecsBytes()
    {
        // Data of every Base64 padding, bytes of every value, a deletion, and
        // texts that hold what the record's data key looks like.
        QList<SyncRecord> records;
        // Lengths 0 to 6 give each case of Base64 padding, with 0 as data that is present but
        // empty, which must differ from a deletion.
        for (int length = 0; length < 7; ++length) {
            QByteArray data;
            // Starts at 255 and goes down by 37: 255, 218, 181, 144, 107, 70. Bytes above and
            // below 127 are both there.
            for (int i = 0; i < length; ++i)
                data.append(char(255 - 37 * i));
            records.append(SyncRecord(QStringLiteral("conversation"), QStringLiteral("id-%1").arg(length), length,
                                      QStringLiteral("pc"), data));
        }
        // Quotes in the identifier, the peer and the data imitate the text the encoder has to find
        // or join. Searching for that text without regard to escaping would cut the record in the
        // wrong place.
        records.append(SyncRecord(QStringLiteral("project"), QStringLiteral("x\",\"data\":\"y"), 7,
                                  QStringLiteral("p\"data\":\""), QByteArray("\"data\":\"")));
        records.append(SyncRecord(QStringLiteral("agent"), QStringLiteral("gone"), 9, QStringLiteral("pc")));
        SyncEnvelopeEncoder encoder;
        SyncEnvelope envelope;
        envelope.records = records;
        QCOMPARE(encoder.encode(records), SyncCodec::encode(envelope));

        // The next write: some records changed, one gone, one new.
        records[1].data = QByteArray("changed");
        records[2].clock = 40;
        records[3].data.reset();
        records.last().data = QByteArray("back");
        records.removeAt(4);
        records.append(
            SyncRecord(QStringLiteral("usage"), QStringLiteral("new"), 1, QStringLiteral("pc"), QByteArray(3000, 'z')));
        envelope.records = records;
        QCOMPARE(encoder.encode(records), SyncCodec::encode(envelope));
        // Encoded again with nothing changed, so the whole text comes from what the encoder kept
        // of the call before.
        QCOMPARE(encoder.encode(records), SyncCodec::encode(envelope));
    }

    // A state write after one makes the text of the changed records alone
    // and copies the others from the file it wrote, while that file is still
    // there as it left it; otherwise it makes every record. The file always
    // holds the codec's bytes.
    void stateWriteMakesOnlyChangedRecords_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("nothing") << QStringLiteral("nothing");
        QTest::newRow("replaced by another file of its size") << QStringLiteral("replaced");
        QTest::newRow("removed") << QStringLiteral("removed");
    }
    void stateWriteMakesOnlyChangedRecords()
    {
        QFETCH(QString, meanwhile);
        QList<SyncRecord> records;
        // Identifiers padded to four digits keep the list in key order. The data is 50 to 56 bytes
        // long, so a record copied from a wrong offset would not line up by luck.
        for (int n = 0; n < 200; ++n)
            records.append(SyncRecord(QStringLiteral("usage"), QStringLiteral("id-%1").arg(n, 4, 10, QLatin1Char('0')),
                                      n + 1, QStringLiteral("pc"), QByteArray(50 + n % 7, char('a' + n % 26))));
        SyncStateWriter writer(stateFile());
        writer.write(records);
        writer.flush();
        if (meanwhile == QLatin1String("replaced")) {
            // Blanks of exactly the old size, so the size alone cannot tell that the file is no
            // longer the writer's own. Copying from it would put blanks in the middle of the
            // records.
            const qsizetype size = m_fixture->readFile(stateFile()).size();
            QVERIFY(QFile::remove(stateFile()));
            m_fixture->writeFile(stateFile(), QByteArray(size, ' '));
        } else if (meanwhile == QLatin1String("removed")) {
            QVERIFY(QFile::remove(stateFile()));
        }

        // Changed data, a changed clock, one gone, one new, the last changed.
        records[3].data = QByteArray("changed");
        // Changed before the removal below, while position 150 still holds id-0150.
        records[150].clock = 999;
        records.removeAt(80);
        // After the removal position 119 holds id-0120, so the new id-0119b goes in right before
        // it and the list stays in key order.
        records.insert(119, SyncRecord(QStringLiteral("usage"), QStringLiteral("id-0119b"), 7, QStringLiteral("pc"),
                                       QByteArray(3000, 'z')));
        records.last().data.reset();
        const qint64 made = SyncEnvelopeEncoder::recordsMadeForTesting();
        writer.write(records);
        writer.flush();
        // Four records have new text: the third changed in its data, id-0150 in its clock, the new
        // one and the last. The one removed needs none. Without a usable file all 200 are made.
        QCOMPARE(SyncEnvelopeEncoder::recordsMadeForTesting() - made,
                 meanwhile == QLatin1String("nothing") ? 4 : records.size());
        SyncEnvelope envelope;
        envelope.records = records;
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
    }

    // A capture that changed no record leaves the state file alone (a
    // whole-library write for nothing).
    void stateFileWrittenOnlyWhenItsRecordsChange()
    {
        auto store = storeOfOne();
        auto pc = computer();
        pc->attach(store.get());
        pc->engine->flushStateFile();
        // The file is taken away so that its return would betray a write.
        QVERIFY(QFile::remove(stateFile()));
        // The capture succeeds and finds nothing changed. Success alone must not lead to a write.
        QVERIFY(pc->engine->captureLocal());
        pc->engine->flushStateFile();
        QVERIFY(!QFile::exists(stateFile()));

        QList<Conversation> conversations = store->conversations();
        conversations.first().title = QStringLiteral("renamed");
        store->setConversations(conversations);
        // A real change still writes the whole file, although the one it might have copied from is
        // gone.
        QVERIFY(pc->engine->captureLocal());
        pc->engine->flushStateFile();
        SyncEnvelope envelope;
        envelope.records = pc->engine->records();
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
    }

    // A start whose first capture finds the records as the state file holds
    // them leaves the file alone; one that had to put them in order writes
    // them in order. Either way a change is then written as the codec's bytes.
    void startLeavesAStateFileAsItWas_data()
    {
        QTest::addColumn<bool>("reversed");
        QTest::newRow("in key order") << false;
        QTest::newRow("out of key order") << true;
    }
    void startLeavesAStateFileAsItWas()
    {
        QFETCH(bool, reversed);
        writeNumberedLibrary(20);
        QList<SyncRecord> first;
        {
            // A first run gives the records as the engine itself orders them, which serve below as
            // the expected list.
            auto store = m_fixture->makeStore();
            auto pc = computer();
            pc->attach(store.get());
            pc->settle();
            pc->engine->flushStateFile();
            first = pc->engine->records();
        }
        QList<SyncRecord> listed = first;
        if (reversed)
            std::reverse(listed.begin(), listed.end());
        writeState(listed);
        const QByteArray written = m_fixture->readFile(stateFile());
        // A write puts a new file in place of the old one, so the inode tells whether one happened
        // even when the bytes would be the same.
        const auto inode = [&] {
            struct stat info {};
            return ::stat(QFile::encodeName(stateFile()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
        };
        const ino_t before = inode();

        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        pc->settle();
        pc->engine->flushStateFile();
        // In key order in memory in both rows, whatever order the file had.
        QCOMPARE(pc->engine->records(), first);
        QCOMPARE(inode() != before, reversed);
        SyncEnvelope envelope;
        envelope.records = first;
        // The untouched file is compared with what the test wrote, the rewritten one with the
        // ordered encoding.
        QCOMPARE(m_fixture->readFile(stateFile()), reversed ? SyncCodec::encode(envelope) : written);

        store->updateConversation(store->conversations().at(4).id,
                                  [](Conversation &c) { c.title = QStringLiteral("renamed"); });
        QVERIFY(pc->engine->captureLocal());
        pc->engine->flushStateFile();
        envelope.records = pc->engine->records();
        // Makes sure the rename did change the records, or the comparison after it would prove
        // little.
        QVERIFY(envelope.records != first);
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
    }

    void stateFileHoldsTheNewestListWrittenLast()
    {
        // Lists handed over while a write runs wait behind it; only the
        // newest of them is written, after the one in flight.
        SyncStateWriter writer(stateFile());
        QList<bool> outcomes;
        connect(&writer, &SyncStateWriter::finished, this, [&](bool written) { outcomes.append(written); });
        QList<SyncRecord> records;
        qint64 number = 0;
        for (int n = 1; n <= 20; ++n) {
            records.append(SyncRecord(QStringLiteral("project"),
                                      QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')), n,
                                      QStringLiteral("p"), QByteArray("data")));
            // Each list gets a number, and the last one is kept to wait for.
            number = writer.write(records);
        }
        // The loop never returned to the event loop, so the end of the first write cannot have
        // been told yet.
        QVERIFY(!writer.idle());
        QTRY_VERIFY_WITH_TIMEOUT(writer.settled(number), TAVREL_TEST_WAIT_MS);
        QVERIFY(writer.idle());
        SyncEnvelope envelope;
        envelope.records = records;
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
        // The first list started at once. Those from 2 to 19 were each replaced while waiting, and
        // the 20th was written: two writes for twenty lists.
        QCOMPARE(outcomes.size(), 2);
        QVERIFY(!outcomes.contains(false));
        QCOMPARE(modeOf(stateFile()), mode_t(0600));
    }

    // A state write that fails midway (the disk full past its first
    // megabyte, while the records unchanged are copied from the file before)
    // leaves that file whole and says so; the next write is whole.
    void stateWriteFailingMidwayKeepsTheFileBefore()
    {
        SyncStateWriter writer(stateFile());
        QList<bool> outcomes;
        connect(&writer, &SyncStateWriter::finished, this, [&](bool written) { outcomes.append(written); });
        QList<SyncRecord> records;
        // Forty records of 100,000 bytes, about 133,000 each in Base64, make a file of over 5
        // million bytes, well past the limit set below.
        for (int n = 1; n <= 40; ++n)
            records.append(SyncRecord(QStringLiteral("usage"), QStringLiteral("id-%1").arg(n, 4, 10, QLatin1Char('0')),
                                      n, QStringLiteral("pc"), QByteArray(100000, char('a' + n % 26))));
        writer.write(records);
        writer.flush();
        const QByteArray before = m_fixture->readFile(stateFile());
        QVERIFY(before.size() > 4 << 20);
        const QDir folder(QFileInfo(stateFile()).path());
        // Hidden entries are listed too, so a temporary file left by the failed write would be
        // seen.
        const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

        // The changed record lies about 4 million bytes into the file, so the limit of 2 MiB is
        // met while unchanged records before it are still being copied.
        records[30].data = QByteArray(100000, '!');
        {
            // The limit lasts for this block, and the flush inside it makes sure the write fails
            // before it is lifted.
            FileSizeLimit full(2 << 20);
            writer.write(records);
            writer.flush();
        }
        QCOMPARE(outcomes, (QList<bool>{true, false}));
        // The file before is intact to the byte, which it could not be if the new one were written
        // over it.
        QCOMPARE(m_fixture->readFile(stateFile()), before);
        QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System), entries);

        // The same list again: the writer must not take it for written, nor copy from the attempt
        // that failed.
        writer.write(records);
        writer.flush();
        QCOMPARE(outcomes, (QList<bool>{true, false, true}));
        SyncEnvelope envelope;
        envelope.records = records;
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
    }

    // Whatever the making of a list throws on the worker is a write that
    // failed, told on this thread as such; the next list is written.
    void stateWriteThrowingOnItsWorkerFailsThatWriteAlone()
    {
        SyncStateWriter writer(stateFile());
        QList<bool> outcomes;
        connect(&writer, &SyncStateWriter::finished, this, [&](bool written) { outcomes.append(written); });
        // Not derived from std::exception, so a handler for that type would let it through and end
        // the process from the worker.
        struct NotAnException {};
        // This form of write() takes a function that makes the list on the worker, which is where
        // the throw happens.
        writer.write([]() -> QList<SyncRecord> { throw NotAnException(); });
        QTRY_COMPARE_WITH_TIMEOUT(outcomes, QList<bool>{false}, TAVREL_TEST_WAIT_MS);
        const QList<SyncRecord> records{
            SyncRecord(QStringLiteral("project"), QStringLiteral("00000000-0000-4000-8000-000000000001"), 1,
                       QStringLiteral("pc"))};
        writer.write(records);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes, (QList<bool>{false, true}), TAVREL_TEST_WAIT_MS);
        // The writer still works after the failure: one outcome is told per write, and the next
        // list is in the file.
        QCOMPARE(SyncEnvelope::decode(m_fixture->readFile(stateFile())).records, records);
    }

    void stateFileFailureIsReported()
    {
        // The state file's folder is a plain file: the write fails on the
        // worker and the engine says so once it ends.
        const QString blocked = m_fixture->xdg.root() + QStringLiteral("/blocked");
        // A path below a plain file cannot be created, also by a user whom permissions do not
        // stop, so the write fails wherever the test runs.
        m_fixture->writeFile(blocked, "x");
        auto store = storeOfOne();
        SyncComputer pc(m_fixture->preferences(), blocked + QStringLiteral("/sync-state.json"));
        pc.attach(store.get());
        // The capture itself works. A state that cannot be saved must not keep the engine from
        // holding its records.
        QCOMPARE(pc.engine->records().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(pc.engine->status(),
                                  std::optional(QStringLiteral("La synchronisation n’a pas pu être enregistrée.")),
                                  TAVREL_TEST_WAIT_MS);
    }

    void resetPreparationWaitsForTheStateFile()
    {
        // The reset erases the state file right after: a write still under
        // way would bring it back.
        QList<Conversation> many;
        // Two hundred conversations give the write some length, so it may still be under way when
        // the reset is prepared.
        for (int n = 0; n < 200; ++n)
            many.append(StoreFixture::conversation(QStringLiteral("c%1").arg(n)));
        m_fixture->writeLibrary(many);
        auto store = m_fixture->makeStore();
        auto pc = computer();
        pc->attach(store.get());
        QList<Conversation> renamed = store->conversations();
        renamed[0].title = QStringLiteral("Renommée");
        store->setConversations(renamed);
        store->save();
        Async::waitFor(pc->engine->prepareForReset());
        SyncEnvelope envelope;
        envelope.records = pc->engine->records();
        // Read with no flush, because the end of the preparation must itself mean that the last
        // write is done, with the rename in it.
        QCOMPARE(m_fixture->readFile(stateFile()), SyncCodec::encode(envelope));
        QVERIFY(QFile::remove(stateFile()));
        // A save after the preparation would normally lead to a capture and a write. Both stay
        // out, and the erased file must not come back.
        store->save();
        QCoreApplication::processEvents();
        pc->engine->flushStateFile();
        QVERIFY(!QFile::exists(stateFile()));
    }

    void nativeFolder_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("throws");
        QTest::newRow("missing path") << "missing" << true;
        QTest::newRow("a file") << "file" << true;
        QTest::newRow("a folder") << "folder" << false;
    }
    void nativeFolder()
    {
        QFETCH(QString, choice);
        QFETCH(bool, throws);
        TemporarySyncFolder folder;
        // With no folder chosen the answer is no value, which is not an error. The exception is
        // for a choice that cannot be used.
        QVERIFY(!FolderSync::nativeFolder(folder));
        const QString base = m_fixture->xdg.root() + QStringLiteral("/shared");
        if (choice == QLatin1String("file"))
            m_fixture->writeFile(base, "x");
        else if (choice == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(base));
        folder.choose(base);
        if (throws) {
            // A missing path is refused and not created: a drive that is not mounted must not be
            // replaced by a local folder of the same name.
            QVERIFY_THROWS_EXCEPTION(BridgeError, FolderSync::nativeFolder(folder));
            return;
        }
        const auto prepared = FolderSync::nativeFolder(folder);
        QCOMPARE(prepared, std::optional(base + QStringLiteral("/ZefraState")));
        // The engine's own folder inside the chosen one is made private, whatever the mode of the
        // folder around it.
        QCOMPARE(modeOf(*prepared), mode_t(0700));
        // Asked again with the folder already there, it gives the same path and does not fail.
        QCOMPARE(FolderSync::nativeFolder(folder), prepared);
    }

    void aLibraryStillLoadingIsNotCaptured()
    {
        const QList<Conversation> library = {StoreFixture::conversation(QStringLiteral("a")),
                                             StoreFixture::conversation(QStringLiteral("b")),
                                             StoreFixture::conversation(QStringLiteral("c"))};
        m_fixture->writeSavedLibrary(library);
        {
            // A first start in its own block writes a state file that holds the three
            // conversations, and is gone before the second one opens it.
            auto store = m_fixture->makeStore();
            auto pc = computer();
            pc->attach(store.get());
            pc->engine->flushStateFile();
        }
        auto held = [&] {
            const QList<SyncRecord> records = SyncEnvelope::decode(m_fixture->readFile(stateFile())).records;
            for (const Conversation &conversation : library) {
                const SyncRecord *record = find(records, conversationKey(conversation));
                // A deletion counts as not held, since that is just what a capture of a library
                // not yet loaded would issue.
                if (!record || record->isDeletion())
                    return false;
            }
            return true;
        };
        QVERIFY(held());
        auto keysOf = [](const QList<SyncRecord> &records) {
            QStringList keys;
            for (const SyncRecord &record : records) {
                if (record.kind == QLatin1String("conversation"))
                    keys.append(record.key());
            }
            // Sorted so that the two lists compare by content. Deletions are kept in, as this list
            // is meant to show any key too many or too few.
            keys.sort();
            return keys;
        };
        QStringList expected;
        for (const Conversation &conversation : library)
            expected.append(conversationKey(conversation));
        expected.sort();

        // A start whose window comes before the library's decode ends.
        QPromise<void> gate;
        gate.start();
        // Opens the gate also when a check fails, or the decode would wait for ever. Finishing the
        // promise a second time does nothing.
        const auto open = qScopeGuard([&] { gate.finish(); });
        LibraryPreload::start(m_fixture->libraryPath(), gate.future());
        AssistantStore::Environment environment = m_fixture->environment();
        // Lets the store be made while the decode is still waiting, so it starts in the loading
        // state and fills in later.
        environment.libraryWhenLoaded = true;
        auto store = std::make_unique<AssistantStore>(environment);
        QVERIFY(store->loading());
        auto pc = computer();
        pc->attach(store.get());
        // The notice asks for a capture at the worst moment: the store does not show its three
        // conversations yet, and they would all look deleted.
        DataChangedNotifier::post();
        pc->settle();
        pc->engine->flushStateFile();
        // Still loading after the flush, so the checks around it do speak of the time before the
        // library was in.
        QVERIFY(store->loading());
        QVERIFY(held());
        // Nothing issued for the conversation shown meanwhile, unused.
        QCOMPARE(keysOf(pc->engine->records()), expected);

        gate.finish();
        QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
        // The engine becomes ready once the loaded library has been captured. Before the gate
        // opened this wait would not have ended.
        Async::waitFor(pc->engine->whenReady());
        DataChangedNotifier::post();
        pc->settle();
        QCOMPARE(keysOf(pc->engine->records()), expected);
        // The keys alone do not tell a deletion from a live record, so that is checked apart.
        for (const SyncRecord &record : pc->engine->records())
            QVERIFY(!record.isDeletion());
        pc->engine->flushStateFile();
        QVERIFY(held());
    }

    // A valid library of 419 bytes whose second conversation holds an
    // unknown key opening with an escaped U+FEFF: read at launch, its
    // messages are built later on the state file's worker; the start goes
    // on and the library is saved. The same bytes padded with blanks are
    // read whole, not mapped.
    void libraryReadAtLaunchIsSaved_data()
    {
        QTest::addColumn<int>("paddedTo");
        QTest::newRow("the launch's read, messages built later") << 0;
        QTest::newRow("padded to 4,090 bytes, read whole") << 4090;
    }
    void libraryReadAtLaunchIsSaved()
    {
        QFETCH(int, paddedTo);
        QByteArray bytes =
            R"({"agents":[],"conversations":[{"id":"C0000000-0000-4000-8000-000000000001","messages":[],)"
            R"("title":"Une","updated":2},{"\ufeffnote":1,"id":"C0000000-0000-4000-8000-000000000002",)"
            R"("messages":[{"createdAt":1,"id":"E0000000-0000-4000-8000-000000000001","role":"user",)"
            R"("text":"Bonjour"},{"createdAt":1,"id":"E0000000-0000-4000-8000-000000000002",)"
            R"("role":"assistant","text":"Salut"}],"title":"Second","updated":1}],"projects":[]})";
        // Guards the literal: the escape must stay six characters in the raw string, and an edit
        // that changes the length would no longer give the case meant here.
        QCOMPARE(bytes.size(), 419);
        // Blanks after a JSON document are allowed, so the 3671 added change the size and not the
        // content.
        if (paddedTo > 0)
            bytes.append(QByteArray(paddedTo - bytes.size(), ' '));
        m_fixture->writeFile(m_fixture->libraryPath(), bytes);
        LibraryPreload::start(m_fixture->libraryPath());
        auto store = m_fixture->makeStore();
        QCOMPARE(store->conversations().size(), 2);
        // Shows that the row takes the path it names, with messages still to be built in the short
        // file and already there in the padded one.
        QCOMPARE(store->conversations().at(1).messages.isPending(), paddedTo == 0);
        auto pc = computer();
        pc->attach(store.get());
        pc->settle();
        pc->engine->flushStateFile();
        QVERIFY(!pc->engine->status());
        const QList<SyncRecord> records = SyncEnvelope::decode(m_fixture->readFile(stateFile())).records;
        const SyncRecord *second = find(records, QStringLiteral("conversation:C0000000-0000-4000-8000-000000000002"));
        QVERIFY(second && second->data);
        // Both messages are in the record, so the unknown key before them did not cut the
        // conversation short when they were built.
        QCOMPARE(Conversation::fromJson(QJsonDocument::fromJson(*second->data).object()).messages.size(), 2);

        // The first conversation is changed so that the library is saved while the second, with
        // the unknown key, is just carried over.
        store->updateConversation(store->conversations().at(0).id,
                                  [](Conversation &c) { c.title = QStringLiteral("Renommé"); });
        store->save();
        store->waitForSaves();
        QVERIFY(!store->errorMessage());
        const Library saved = Library::decode(m_fixture->readFile(m_fixture->libraryPath()));
        QCOMPARE(saved.conversations.size(), 2);
        QCOMPARE(saved.conversations.at(0).title, QStringLiteral("Renommé"));
        // The second conversation was not edited, and its messages must still be written whole by
        // the save.
        QCOMPARE(saved.conversations.at(1).messages.size(), 2);
    }
};

// Runs with a core application and no window system. The event loop it gives is what the queued
// signals and the waiting checks depend on.
QTEST_GUILESS_MAIN(SyncCaptureTest)
#include "SyncCaptureTest.moc"
