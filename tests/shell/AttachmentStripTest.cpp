/*
 * Drives a TavrelAttachmentStrip as a user would and checks the buttons it shows and the signals
 * it emits. Files are never opened: the strip is given a document reader, a function that takes
 * paths and a cancellation token and returns a coroutine task. The helper coroutines at the top
 * play the possible endings, which are success, an exception, and a wait that lasts until
 * cancelled. Outcomes come back through documentsRead or attachFailed, which the tests await with
 * the QTRY macros, as a result may need the event loop to arrive.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/shell/widgets/TavrelAttachmentStrip.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/Preferences.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// Takes the list by value so that it lives in the coroutine's own frame. A reference could outlive
// the reader lambda's local list that it is called with.
QCoro::Task<QList<TavrelDocument>> readNow(QList<TavrelDocument> documents)
{
    co_return documents;
}

// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception is therefore kept in the task and rethrown to whoever awaits it, instead of escaping
// from the call to the reader.
template <typename Error> QCoro::Task<QList<TavrelDocument>> failNow(Error error)
{
    throw error;
    co_return {};
}

// A reading that never ends by itself.
QCoro::Task<QList<TavrelDocument>> readUntilStopped(Cancellation::Token token, bool &stopped)
{
    // The hour is far longer than a test runs, so in practice the wait ends through the token.
    QCoro::Task<void> wait = Async::delay(std::chrono::hours(1), token);
    try {
        co_await std::move(wait);
    } catch (const CancellationError &) {
        // Records the cancellation, then rethrows so that the awaiting side still sees it as one.
        // The flag is a reference to the test's local, which must outlive this coroutine.
        stopped = true;
        throw;
    }
    co_return {};
}

} // namespace

class AttachmentStripTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;

    // isVisibleTo asks whether a button would show if the strip did, so buttons that are hidden
    // themselves are left out whether or not the strip is on screen.
    static QList<QToolButton *> buttons(const TavrelAttachmentStrip &strip, const QString &name)
    {
        QList<QToolButton *> found;
        for (QToolButton *button : strip.findChildren<QToolButton *>(name))
            if (button->isVisibleTo(&strip))
                found.append(button);
        return found;
    }

    // The names carry the awkward cases: a space and a capital extension in the first; an
    // ampersand, markup and accents in the second.
    static QList<TavrelDocument> twoDocuments()
    {
        return {TavrelDocument(QStringLiteral("Rapport annuel.PDF"), QStringLiteral("texte")),
                TavrelDocument(QStringLiteral("notes & <b>idées</b>.txt"), QStringLiteral("texte"))};
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        // Set before a test builds its strip, because the expected texts, such as "Retirer … de la
        // conversation", are French.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }
    void cleanup() { m_xdg.reset(); }

    // The last extension decides, whatever its case: "A.PDF" gives application-pdf, while
    // "a.pdf.txt" ends in txt and gives text-x-generic.
    void symbols_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("pdf") << "a.pdf"
                             << "application-pdf";
        QTest::newRow("pdf in capitals") << "A.PDF"
                                         << "application-pdf";
        QTest::newRow("pdf.txt is text") << "a.pdf.txt"
                                         << "text-x-generic";
        QTest::newRow("plain text") << "a.md"
                                    << "text-x-generic";
    }

    void symbols()
    {
        QFETCH(QString, name);
        QFETCH(QString, symbol);
        QCOMPARE(TavrelAttachmentStrip::symbolFor(name), symbol);
    }

    void emptyStripTakesNoRoom()
    {
        QWidget window;
        TavrelAttachmentStrip strip(&window);
        window.show();
        // Showing a window also shows its children unless they were hidden explicitly, so this
        // holds because the empty strip hid itself. The later calls check both directions, from
        // empty to filled and back.
        QVERIFY(strip.isHidden());
        strip.setDocuments(twoDocuments());
        QVERIFY(!strip.isHidden());
        strip.setDocuments({});
        QVERIFY(strip.isHidden());
    }

    void chipsOpenAndRemoveTheirDocuments()
    {
        TavrelAttachmentStrip strip;
        // One list is kept for the whole test, so the documents and ids compared below are the
        // very ones the strip was given.
        const QList<TavrelDocument> documents = twoDocuments();
        strip.setDocuments(documents);
        strip.resize(700, 60);
        strip.show();
        const QList<QToolButton *> open = buttons(strip, QStringLiteral("open"));
        const QList<QToolButton *> remove = buttons(strip, QStringLiteral("remove"));
        QCOMPARE(open.size(), 2);
        QCOMPARE(remove.size(), 2);
        // Names are data: no mnemonic, no markup.
        QCOMPARE(open[1]->text(), QStringLiteral("notes && <b>idées</b>.txt"));
        // The accessible name is the raw file name. The doubled ampersand belongs to the button's
        // text alone, where Qt would otherwise turn a single one into a mnemonic.
        QCOMPARE(open[1]->accessibleName(), documents[1].name);
        QCOMPARE(remove[0]->accessibleName(), QStringLiteral("Retirer Rapport annuel.PDF de la conversation"));
        // Qt tooltips can render rich text, so the name must be escaped for its tags to appear as
        // written.
        QVERIFY(remove[1]->toolTip().contains(QStringLiteral("&lt;b&gt;")));

        QList<TavrelDocument> opened;
        connect(&strip, &TavrelAttachmentStrip::openRequested, this,
                [&](const TavrelDocument &document) { opened.append(document); });
        QSignalSpy removed(&strip, &TavrelAttachmentStrip::removeRequested);
        QTest::mouseClick(open[1], Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        // Clicking the second chip and then removing the first shows that each button is tied to
        // its own document, not just to the first or last one.
        QCOMPARE(opened.first(), documents[1]);
        QTest::mouseClick(remove[0], Qt::LeftButton);
        QCOMPARE(removed.count(), 1);
        // removeRequested carries the document's id, unlike openRequested, which carries the
        // document itself.
        QCOMPARE(removed.first().first().toUuid(), documents[0].id);
    }

    // Two separate switches: setRemovable(false) takes the remove buttons away and leaves the open
    // ones, while setRemoveEnabled(false) keeps them in place but disabled.
    void removeButtonsFollowHistoryAndBusy()
    {
        TavrelAttachmentStrip strip;
        strip.setDocuments(twoDocuments());
        strip.show();
        strip.setRemovable(false); // archive or trash
        QCOMPARE(buttons(strip, QStringLiteral("remove")).size(), 0);
        QCOMPARE(buttons(strip, QStringLiteral("open")).size(), 2);
        strip.setRemovable(true);
        strip.setRemoveEnabled(false); // an answer runs
        const QList<QToolButton *> remove = buttons(strip, QStringLiteral("remove"));
        QCOMPARE(remove.size(), 2);
        for (QToolButton *button : remove)
            QVERIFY(!button->isEnabled());
    }

    void attachingReadsThroughTheReader()
    {
        TavrelAttachmentStrip strip;
        QList<QList<TavrelDocument>> read;
        connect(&strip, &TavrelAttachmentStrip::documentsRead, this,
                [&](const QList<TavrelDocument> &documents) { read.append(documents); });
        QSignalSpy failed(&strip, &TavrelAttachmentStrip::attachFailed);
        strip.attach({QStringLiteral("/tmp/a.txt")}); // no reader: nothing
        // Neither count can be negative, so a sum of 0 means that both signals stayed silent.
        QCOMPARE(read.size() + failed.count(), 0);

        QStringList asked;
        // Notes the paths it was asked for and names each document after the part behind the last
        // slash, so "/tmp/a.txt" becomes "a.txt".
        strip.setDocumentReader([&](const QStringList &paths, Cancellation::Token) {
            asked = paths;
            QList<TavrelDocument> documents;
            for (const QString &path : paths)
                documents.append(TavrelDocument(path.section(QLatin1Char('/'), -1), QStringLiteral("x")));
            return readNow(documents);
        });
        QVERIFY(strip.acceptDrops());
        strip.attach({QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/b.pdf")});
        QCOMPARE(asked.size(), 2);
        QTRY_COMPARE(read.size(), 1);
        // Two paths attached together arrive in one signal holding two documents, not in two
        // signals.
        QCOMPARE(read.first().size(), 2);

        strip.setDocumentReader([](const QStringList &, Cancellation::Token) {
            return failNow(BridgeError(QStringLiteral("Le fichier est trop volumineux.")));
        });
        strip.attach({QStringLiteral("/tmp/big.txt")});
        QTRY_COMPARE(failed.count(), 1);
        // The exception's message reaches the user unchanged, for a BridgeError here and for a
        // FileError below.
        QCOMPARE(failed.last().first().toString(), QStringLiteral("Le fichier est trop volumineux."));

        strip.setDocumentReader([](const QStringList &, Cancellation::Token) {
            return failNow(FileError(QStringLiteral("Permission denied")));
        });
        strip.attach({QStringLiteral("/tmp/locked.txt")});
        // The spy counts across the whole test, so the second failure brings it to 2.
        QTRY_COMPARE(failed.count(), 2);
        QCOMPARE(failed.last().first().toString(), QStringLiteral("Permission denied"));
        // Still the one success from before: a failed reading does not also report documents.
        QCOMPARE(read.size(), 1);
    }

    // Closing the window stops a reading still running, and nothing is
    // reported afterwards.
    void closingStopsTheReading()
    {
        bool stopped = false;
        // Held by pointer so that the test can destroy the strip in the middle of a reading.
        auto strip = std::make_unique<TavrelAttachmentStrip>();
        QSignalSpy read(strip.get(), &TavrelAttachmentStrip::documentsRead);
        QSignalSpy failed(strip.get(), &TavrelAttachmentStrip::attachFailed);
        // The lambda is not a coroutine itself. It passes the token and the flag on as arguments,
        // so the running reading needs nothing from the lambda's captures.
        strip->setDocumentReader([&stopped](const QStringList &, Cancellation::Token token) {
            return readUntilStopped(std::move(token), stopped);
        });
        strip->attach({QStringLiteral("/tmp/slow.pdf")});
        QVERIFY(!stopped);
        strip.reset();
        // Destroying the strip has to cancel the token it gave the reader. The spies keep their
        // records after the sender is gone, so they can still be read below.
        QTRY_VERIFY(stopped);
        QCOMPARE(read.count() + failed.count(), 0);
    }
};

QTEST_MAIN(AttachmentStripTest)
#include "AttachmentStripTest.moc"
