/*
 * Drives the connections page, its provider rows and the engine marks as a user would, with mouse
 * clicks and typed keys. Tests of the page or a row build a ConnectionsWorld first and the widgets
 * after it, so that the widgets, which hold a bare pointer to the world's store, are destroyed
 * before it. Provider checks go to a loopback HTTP server, and Codex sign-in goes to stub
 * coroutines placed in the shared table of ConnectionsView::services(). Results are then compared
 * across the widgets, the vault, the preferences and the store, which have to agree.
 */
#include "Tavrel/engines/ProviderConnection.h"
#include "Tavrel/engines/widgets/ConnectionsView.h"
#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/ProviderConnectionRow.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "WindowsFixture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>

using Reply = LoopbackHttpServer::Reply;

namespace {

// Remembers whether the keychain was ever consulted from the main thread,
// where the rows draw.
class WatchedKeychain : public MemoryKeychain {
public:
    // Counts look-ups made on the main thread only; those from other threads pass through
    // uncounted. A test sets it back to 0 after its own set-up, so that only the drawing is
    // measured.
    std::atomic<int> mainThreadLookups{0};

protected:
    // Counts first, then hands over to the memory keychain, so the answer is the same as without
    // the watch.
    Lookup lookupItem(const QString &service, const QString &account) override
    {
        if (QThread::currentThread() == qApp->thread())
            ++mainThreadLookups;
        return MemoryKeychain::lookupItem(service, account);
    }
};

// A connections world whose hosted providers answer from the loopback server.
struct ConnectionsWorld : WindowsFixture {
    // The same object that the base fixture was given, kept under its concrete type so that tests
    // can read the counter.
    std::shared_ptr<WatchedKeychain> watched;
    // Being a member, it is already constructed when the constructor body asks for its base URL.
    LoopbackHttpServer server;
    // Addresses passed to the replaced opener, in the order of the clicks; no browser starts.
    QList<QUrl> opened;

    // Delegates so that a single keychain reaches both the base fixture and the watched member.
    // Calling make_shared separately for each would leave the test watching an object that nobody
    // uses.
    ConnectionsWorld() : ConnectionsWorld(std::make_shared<WatchedKeychain>()) {}
    explicit ConnectionsWorld(std::shared_ptr<WatchedKeychain> chain) : WindowsFixture(chain), watched(chain)
    {
        // Environment variables belong to the whole process, so the destructor unsets the same
        // names. A provider added to this list has to be added there too.
        for (const char *name :
             {"TAVREL_CLAUDE_BASE_URL", "TAVREL_GPT_BASE_URL", "TAVREL_GEMINI_BASE_URL", "TAVREL_DEEPSEEK_BASE_URL"})
            qputenv(name, server.baseUrl().toString().toUtf8());
        ExternalLinks::setOpener([this](const QUrl &url) { opened << url; });
    }
    ~ConnectionsWorld()
    {
        // The opener captured this world's address, so it is replaced before the members it writes
        // to are gone.
        ExternalLinks::setOpener({});
        // Tests put stubs in this shared table. Restoring the defaults keeps one test's stub from
        // running in the next.
        ConnectionsView::services() = ConnectionsView::defaultServices();
        for (const char *name :
             {"TAVREL_CLAUDE_BASE_URL", "TAVREL_GPT_BASE_URL", "TAVREL_GEMINI_BASE_URL", "TAVREL_DEEPSEEK_BASE_URL"})
            qunsetenv(name);
    }

    // The presence look-ups started while building have landed.
    static void settle()
    {
        // The wait comes first: events can only be delivered once the look-ups have posted them.
        // The two calls after it then deliver what is queued on this thread.
        CredentialPresence::shared().waitForLookups();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
};

// Finds a part by object name and type at any depth below the root. A missing part ends the whole
// run through qFatal, so callers use the result without a null check. The rows of a page reuse the
// same object names, so on a page a row's parts must be searched from that row.
template <typename T> T *connectionsPart(QWidget *root, const char *name)
{
    T *found = root->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}

// Gives back a row that is really on screen, because isVisible() stays false for the parts of a
// window that was never shown. The world must outlive the returned row, which keeps using its
// store.
std::unique_ptr<ProviderConnectionRow> shownRow(ConnectionsWorld &world, AIEngine provider)
{
    auto row = std::make_unique<ProviderConnectionRow>(provider, false, world.store.get());
    row->resize(520, 600);
    row->show();
    ConnectionsWorld::settle();
    return row;
}

// Returns whether an operation ended within five seconds, not whether it succeeded: a refused key
// gives true as well. The spy is attached before the click, and its list is read before waiting,
// so that a signal sent during the click itself is not missed.
bool clickAndFinish(ProviderConnectionRow &row, QAbstractButton *button)
{
    QSignalSpy finished(&row.connection(), &ProviderConnection::operationFinished);
    QTest::mouseClick(button, Qt::LeftButton);
    return !finished.isEmpty() || finished.wait(5000);
}

// Fails like a sign-in that Codex turned down. The co_return after the throw is never reached, but
// its presence makes this a coroutine, so the exception travels in the task and appears where the
// task is awaited.
QCoro::Task<void> refusedSignIn(Cancellation::Token, std::function<void(const QString &)>)
{
    throw BridgeError(QStringLiteral("Connexion Codex impossible."));
    co_return;
}

// Succeeds at once and never shows an address.
QCoro::Task<void> acceptedSignIn(Cancellation::Token, std::function<void(const QString &)>)
{
    co_return;
}

// Stays pending for an hour, far beyond a test's length, so within a test it ends only through its
// token.
QCoro::Task<void> endlessSignIn(Cancellation::Token token, std::function<void(const QString &)>)
{
    co_await Async::delay(std::chrono::hours(1), token);
}

// Prints an address that needs escaping, then waits like a browser sign-in.
QCoro::Task<void> signInWithAddress(Cancellation::Token token, std::function<void(const QString &)> showAddress)
{
    // Holds an ampersand, quotes and angle brackets, the characters that would break an HTML
    // attribute if they were inserted as they are.
    showAddress(QStringLiteral("https://auth.example.test/authorize?a=1&b=\"<x>\""));
    co_await Async::delay(std::chrono::hours(1), token);
}

} // namespace

// Qt Test calls each private slot as a test. A slot whose name ends in _data is not a test itself:
// it supplies the rows for the slot of the same name without the suffix, which then runs once per
// row.
class ConnectionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // After a 401 the form stays open with the typed key still in it, and the vault, the
    // preference and the store are as they were before.
    void refusedKeyChangesNothing()
    {
        ConnectionsWorld world;
        world.server.respond("GET", "/v1/models", Reply::json(401, QJsonObject{{"error", "invalid x-api-key"}}));
        auto row = shownRow(world, AIEngine::claude);
        auto *header = connectionsPart<QPushButton>(row.get(), "headerButton");
        QCOMPARE(header->text(), QStringLiteral("Se connecter"));
        QVERIFY(!connectionsPart<QWidget>(row.get(), "connectionForm")->isVisible());
        QTest::mouseClick(header, Qt::LeftButton);
        QVERIFY(connectionsPart<QWidget>(row.get(), "connectionForm")->isVisible());

        auto *field = connectionsPart<QLineEdit>(row.get(), "keyField");
        auto *connectButton = connectionsPart<QPushButton>(row.get(), "connectButton");
        // With an empty field there is nothing to send, so the button is enabled only once a key
        // is typed.
        QVERIFY(!connectButton->isEnabled());
        QTest::keyClicks(field, QStringLiteral("sk-wrong"));
        QVERIFY(connectButton->isEnabled());
        QVERIFY(clickAndFinish(*row, connectButton));

        // One click makes exactly one request: a 401 is not tried again.
        QCOMPARE(world.server.requestCount(), 1);
        QCOMPARE(world.server.lastRequest().header("x-api-key"), QByteArray("sk-wrong"));
        auto *error = connectionsPart<QLabel>(row.get(), "errorText");
        QVERIFY(error->isVisible());
        // The row shows its own sentence, not the error text from the server's reply.
        QCOMPARE(error->text(), QStringLiteral("La clé API ou ses droits ne sont pas valides."));
        QCOMPARE(field->text(), QStringLiteral("sk-wrong"));
        QVERIFY(connectionsPart<QWidget>(row.get(), "connectionForm")->isVisible());
        QCOMPARE(ProviderVault::key(AIEngine::claude), std::nullopt);
        // An absent value, not false: a refusal must not write the preference at all.
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("claudeConnected")), std::nullopt);
        QVERIFY(world.store->connectedProviders().isEmpty());
        QCOMPARE(header->text(), QStringLiteral("Se connecter"));
    }

    void acceptedKeyConnects()
    {
        ConnectionsWorld world;
        // An empty model list is enough. The 200 status decides that the key is good, not the
        // content of the list.
        world.server.respond("GET", "/v1/models", Reply::json(200, QJsonObject{{"data", QJsonArray{}}}));
        auto row = shownRow(world, AIEngine::claude);
        QTest::mouseClick(connectionsPart<QPushButton>(row.get(), "headerButton"), Qt::LeftButton);
        auto *field = connectionsPart<QLineEdit>(row.get(), "keyField");
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        // The blanks around the key are deliberate: two before and one after. The vault must end
        // up with the bare "sk-good".
        QTest::keyClicks(field, QStringLiteral("  sk-good "));
        QVERIFY(clickAndFinish(*row, connectionsPart<QPushButton>(row.get(), "connectButton")));
        ConnectionsWorld::settle();

        QCOMPARE(ProviderVault::key(AIEngine::claude), std::optional<QString>(QStringLiteral("sk-good")));
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("claudeConnected")), std::optional<bool>(true));
        QVERIFY(world.store->connectedProviders().contains(QStringLiteral("claude")));
        // Polled instead of compared once, since the header may catch up only after the operation
        // has reported its end.
        QTRY_COMPARE(connectionsPart<QPushButton>(row.get(), "headerButton")->text(), QStringLiteral("Déconnecter"));
        QVERIFY(!connectionsPart<QWidget>(row.get(), "connectionForm")->isVisible());
        QVERIFY(connectionsPart<QComboBox>(row.get(), "modelPicker")->isVisible());
        QVERIFY(!connectionsPart<QLabel>(row.get(), "errorText")->isVisible());
        // The stored key is never put back into the field.
        QCOMPARE(field->text(), QString());
    }

    void returnInTheKeyFieldSubmits()
    {
        ConnectionsWorld world;
        world.server.respond("GET", "/v1/models", Reply::json(200, QJsonObject{{"data", QJsonArray{}}}));
        auto row = shownRow(world, AIEngine::claude);
        QTest::mouseClick(connectionsPart<QPushButton>(row.get(), "headerButton"), Qt::LeftButton);
        auto *field = connectionsPart<QLineEdit>(row.get(), "keyField");
        // Nothing typed yet: Return sends nothing.
        QTest::keyClick(field, Qt::Key_Return);
        // Return has to obey the same rule as the disabled button: no key, no request.
        QCOMPARE(world.server.requestCount(), 0);
        QTest::keyClicks(field, QStringLiteral("sk-good"));
        // Created after the empty Return, so it can only record the operation started by the
        // second one. clickAndFinish does not fit here because a key press starts the operation,
        // not a click.
        QSignalSpy finished(&row->connection(), &ProviderConnection::operationFinished);
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(!finished.isEmpty() || finished.wait(5000));
        QCOMPARE(world.server.lastRequest().header("x-api-key"), QByteArray("sk-good"));
        QCOMPARE(ProviderVault::key(AIEngine::claude), std::optional<QString>(QStringLiteral("sk-good")));
    }

    // The header button opens the form and the form's button submits it:
    // two different words in every language.
    void headerAndSubmitButtonsSayDifferentThings_data()
    {
        QTest::addColumn<QString>("language");
        // The rows come from the application's own list, so a newly supported language is tested
        // without a change here.
        for (const QString &language : AppLanguage::supported())
            QTest::newRow(qPrintable(language)) << language;
    }

    void headerAndSubmitButtonsSayDifferentThings()
    {
        QFETCH(QString, language);
        ConnectionsWorld world;
        // The language is chosen before the row is built, so that the row's texts are made in it.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        AppLanguage::setPreferredLanguagesForTesting(QStringList{language});
        auto row = shownRow(world, AIEngine::deepseek);
        // Both texts are copied out while the tested language is still active.
        const QString header = connectionsPart<QPushButton>(row.get(), "headerButton")->text();
        const QString submit = connectionsPart<QPushButton>(row.get(), "connectButton")->text();
        // French returns before the check below, because a failing QVERIFY2 leaves the function at
        // once and the next tests compare French texts.
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        QVERIFY2(header != submit, qPrintable(header));
    }

    // The list takes the page's height, and a row's error line shows whole.
    void listFillsThePageAndShowsErrorsWhole()
    {
        ConnectionsWorld world;
        world.server.respond("GET", "/v1/models", Reply::json(401, QJsonObject{{"error", "invalid x-api-key"}}));
        ConnectionsView page(world.store.get());
        page.resize(640, 1400);
        page.show();
        // Heights mean something only after the window is on screen and its layout has run.
        QVERIFY(QTest::qWaitForWindowExposed(&page, TAVREL_TEST_WAIT_MS));
        ConnectionsWorld::settle();
        auto *list = connectionsPart<QScrollArea>(&page, "engineList");
        // Of the page's 1400 pixels, everything outside the list may take fewer than 500.
        QVERIFY(list->height() > 900);

        // The rows share their object names, so the right one is picked by its provider.
        ProviderConnectionRow *deepseek = nullptr;
        for (ProviderConnectionRow *row : page.findChildren<ProviderConnectionRow *>())
            if (row->provider() == AIEngine::deepseek)
                deepseek = row;
        QVERIFY(deepseek);
        QTest::mouseClick(connectionsPart<QPushButton>(deepseek, "headerButton"), Qt::LeftButton);
        QTest::keyClicks(connectionsPart<QLineEdit>(deepseek, "keyField"), QStringLiteral("sk-wrong"));
        QVERIFY(clickAndFinish(*deepseek, connectionsPart<QPushButton>(deepseek, "connectButton")));
        auto *error = connectionsPart<QLabel>(deepseek, "errorText");
        QTRY_VERIFY(error->isVisible());
        // Laid out again: the whole line fits inside the list's content and
        // inside its row.
        QTRY_VERIFY(error->mapTo(list->widget(), QPoint(0, error->height())).y() <= list->widget()->height());
        // heightForWidth() is the height the wrapped text needs at the label's present width. A
        // smaller label would cut off its last line.
        QVERIFY(error->height() >= error->heightForWidth(error->width()));
        // The label's bottom edge, translated into the row's coordinates, must not lie below the
        // row's own edge.
        QVERIFY(error->mapTo(deepseek, QPoint(0, error->height())).y() <= deepseek->height());
    }

    // A typed key alone is not enough for Gemini: the terms must be accepted as well, and the
    // acceptance is kept as a preference.
    void geminiRowDoesNothingWithoutTheTermsTick()
    {
        ConnectionsWorld world;
        auto row = shownRow(world, AIEngine::gemini);
        QTest::mouseClick(connectionsPart<QPushButton>(row.get(), "headerButton"), Qt::LeftButton);
        QTest::keyClicks(connectionsPart<QLineEdit>(row.get(), "keyField"), QStringLiteral("AIza-key"));
        auto *connectButton = connectionsPart<QPushButton>(row.get(), "connectButton");
        QVERIFY(!connectButton->isEnabled());
        QTest::mouseClick(connectButton, Qt::LeftButton);
        row->connection().connect(); // even when called directly
        // The connection applies the rule itself, so it holds for callers that go around the
        // disabled button.
        QVERIFY(!row->connection().connecting());
        QVERIFY(!connectionsPart<QWidget>(row.get(), "busyIndicator")->isVisible());
        // Gives a request sent by mistake time to reach the server; a count taken at once could
        // miss it.
        QTest::qWait(20);
        QCOMPARE(world.server.requestCount(), 0);

        auto *terms = connectionsPart<QCheckBox>(row.get(), "termsBox");
        // Clicks near the left edge, on the tick box. The default is the widget's centre, which
        // can lie beyond the label's text, where a check box ignores clicks.
        QTest::mouseClick(terms, Qt::LeftButton, {}, QPoint(8, terms->height() / 2));
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("geminiAPITermsAccepted")), std::optional<bool>(true));
        // The key typed earlier is still in the field, so the tick was the last missing condition.
        QVERIFY(connectButton->isEnabled());
        // Without a Google client the Google block is not offered.
        QVERIFY(!connectionsPart<QWidget>(row.get(), "googleButton")->isVisibleTo(row.get()));
    }

    // A key already in the vault changes the header's role: one click connects directly, without
    // opening the form or contacting the provider.
    void storedKeyActivatesWithoutATest()
    {
        ConnectionsWorld world;
        // Saved before the row is built, so that the row's first presence look-up finds it.
        ProviderVault::save(QStringLiteral("sk-stored"), AIEngine::deepseek);
        auto row = shownRow(world, AIEngine::deepseek);
        auto *header = connectionsPart<QPushButton>(row.get(), "headerButton");
        QTRY_COMPARE(header->text(), QStringLiteral("Activer"));
        QTest::mouseClick(header, Qt::LeftButton);
        QVERIFY(world.store->connectedProviders().contains(QStringLiteral("deepseek")));
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("deepseekConnected")), std::optional<bool>(true));
        // Compared without polling: activation is complete when the click returns.
        QCOMPARE(header->text(), QStringLiteral("Déconnecter"));
        QCOMPARE(world.server.requestCount(), 0);
        QCOMPARE(connectionsPart<QLineEdit>(row.get(), "keyField")->text(), QString());
    }

    void modelChoiceWritesTheWholeDictionary()
    {
        ConnectionsWorld world;
        // Another provider's choice is already stored, so the test can see whether writing
        // Claude's would drop it.
        world.store->setProviderModels({{QStringLiteral("gemini"), QStringLiteral("gemini-model")}});
        auto row = shownRow(world, AIEngine::claude);
        QTest::mouseClick(connectionsPart<QPushButton>(row.get(), "headerButton"), Qt::LeftButton);
        auto *picker = connectionsPart<QComboBox>(row.get(), "modelPicker");
        QVERIFY(picker->isVisible()); // offered before connecting
        const int last = picker->count() - 1;
        QVERIFY(last >= 0);
        picker->setCurrentIndex(last);
        // Changing the index from code does not emit activated(), which Qt keeps for a choice made
        // by the user, so the signal is sent by hand.
        Q_EMIT picker->activated(last);
        // Relies on the picker listing the models in the same order as models(), since one index
        // is used for both.
        const QString chosen = AIEngine(AIEngine::claude).models().at(last);
        QCOMPARE(world.store->providerModels().value(QStringLiteral("claude")), chosen);
        // The preference holds one object for all providers, so it must contain both the new
        // choice and the earlier one.
        const std::optional<QJsonObject> stored = Preferences::standard().object(QStringLiteral("providerModels"));
        QVERIFY(stored);
        QCOMPARE(stored->value(QStringLiteral("claude")).toString(), chosen);
        QCOMPARE(stored->value(QStringLiteral("gemini")).toString(), QStringLiteral("gemini-model"));
    }

    void linksOpenInTheBrowser()
    {
        ConnectionsWorld world;
        auto row = shownRow(world, AIEngine::claude);
        QTest::mouseClick(connectionsPart<QPushButton>(row.get(), "headerButton"), Qt::LeftButton);
        QTest::mouseClick(connectionsPart<QAbstractButton>(row.get(), "createKeyLink"), Qt::LeftButton);
        QTest::mouseClick(connectionsPart<QAbstractButton>(row.get(), "privacyLink"), Qt::LeftButton);
        // Compares the order too: the key page was clicked first, the privacy page second.
        QCOMPARE(world.opened,
                 (QList<QUrl>{AIEngine(AIEngine::claude).keyURL(), AIEngine(AIEngine::claude).privacyURL()}));
    }

    void pageDrawsWithoutAskingTheKeychain()
    {
        ConnectionsWorld world;
        ProviderVault::save(QStringLiteral("sk-stored"), AIEngine::claude);
        Preferences::standard().set(QStringLiteral("claudeConnected"), true);
        // A connected provider is recorded in the preferences and in the store, so both are
        // filled, as they would be after a real connection.
        world.store->setConnectedProviders({QStringLiteral("claude")});
        // Saving the key above may have consulted the keychain from this thread; counting starts
        // afresh with the page.
        world.watched->mainThreadLookups = 0;

        ConnectionsView page(world.store.get());
        page.resize(640, 800);
        page.show();
        // grab() paints the widgets immediately on this thread, so a look-up made while painting
        // would be counted.
        page.grab();
        ConnectionsWorld::settle();
        for (int round = 0; round < 3; ++round) {
            // The text differs each round ("redraw 0" to "redraw 2"), so the store really changes
            // before each painting.
            world.store->setDraft(QStringLiteral("redraw %1").arg(round));
            page.grab();
        }
        QCOMPARE(world.watched->mainThreadLookups.load(), 0);

        // The embedded OpenAI row has no frame of its own; the others have one.
        const QList<ProviderConnectionRow *> rows = page.findChildren<ProviderConnectionRow *>();
        // Claude, GPT, Gemini and DeepSeek. A provider added to the page makes this fail until the
        // test is brought up to date.
        QCOMPARE(rows.size(), 4);
        for (ProviderConnectionRow *row : rows) {
            // Looks only at direct children, so a group box deeper inside a row does not pass for
            // its frame.
            const bool framed = !row->findChildren<QGroupBox *>(QString(), Qt::FindDirectChildrenOnly).isEmpty();
            QCOMPARE(framed, !row->embedded());
            QCOMPARE(row->embedded(), row->provider() == AIEngine::gpt);
            if (row->provider() == AIEngine::claude) {
                QVERIFY(row->showsConnected());
                QCOMPARE(connectionsPart<QPushButton>(row, "headerButton")->text(), QStringLiteral("Déconnecter"));
            }
        }
    }

    void codexSignInFailureIsShownAndClearedOnRetry()
    {
        ConnectionsWorld world;
        ConnectionsView::services().codexSignIn = refusedSignIn;
        ConnectionsView page(world.store.get());
        page.show();
        auto *button = connectionsPart<QPushButton>(&page, "codexButton");
        QCOMPARE(button->text(), QStringLiteral("Se connecter"));
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(!page.connecting());
        // The message of the thrown BridgeError reaches the user word for word.
        QCOMPARE(page.error(), std::optional<QString>(QStringLiteral("Connexion Codex impossible.")));
        QVERIFY(connectionsPart<QLabel>(&page, "codexError")->isVisible());
        // Told in the OpenAI group, beside the Codex row, not at the window's foot.
        QVERIFY(connectionsPart<QWidget>(&page, "openAIGroup")->isAncestorOf(connectionsPart<QLabel>(&page, "codexError")));
        QVERIFY(!world.store->codexConnected());

        // Replaced while the page is open: the next click starts the new stub, which stays pending
        // so that the waiting state can be examined.
        ConnectionsView::services().codexSignIn = endlessSignIn;
        QTest::mouseClick(button, Qt::LeftButton);
        // Read straight after the click, with no polling: starting an attempt sets the waiting
        // state, clears the old error and disables the button before control returns.
        QVERIFY(page.connecting());
        QCOMPARE(page.error(), std::nullopt);
        QVERIFY(!button->isEnabled());
        QVERIFY(connectionsPart<QWidget>(&page, "codexSigningIn")->isVisible());
    }

    void signInAddressShownWhileWaiting()
    {
        ConnectionsWorld world;
        ConnectionsView::services().codexSignIn = signInWithAddress;
        {
            ConnectionsView page(world.store.get());
            page.show();
            auto *link = connectionsPart<QLabel>(&page, "codexSignInLink");
            QVERIFY(!link->isVisible());
            page.connectCodex();
            QTRY_VERIFY(link->isVisible());
            // The page keeps the address exactly as received; escaping belongs to the label's text
            // only.
            QCOMPARE(page.signInAddress(), QStringLiteral("https://auth.example.test/authorize?a=1&b=\"<x>\""));
            QVERIFY(link->openExternalLinks());
            // The format is fixed as rich text, so the address is read as HTML and has to be
            // escaped.
            QCOMPARE(link->textFormat(), Qt::RichText);
            // In the attribute, & becomes &amp;, each quote &quot;, and < and > become &lt; and
            // &gt;. Without this the quote after "b=" would end the href early.
            QVERIFY(link->text().contains(
                QStringLiteral("href=\"https://auth.example.test/authorize?a=1&amp;b=&quot;&lt;x&gt;&quot;\"")));
            QVERIFY(link->text().contains(QStringLiteral("ouvrir la page de connexion")));
        } // closing the page cancels the sign-in

        // A sign-in that ends takes the address away.
        ConnectionsView::services().codexSignIn = refusedSignIn;
        ConnectionsView page(world.store.get());
        page.show();
        page.connectCodex();
        QTRY_VERIFY(!page.connecting());
        QVERIFY(!connectionsPart<QLabel>(&page, "codexSignInLink")->isVisible());
        QVERIFY(page.signInAddress().isEmpty());
    }

    // Covers both ends of a sign-in: success is recorded once and outlives the page, while closing
    // the page during the wait records nothing.
    void codexSignInConnectsAndClosingCancels()
    {
        ConnectionsWorld world;
        int quotaRefreshes = 0;
        ConnectionsView::services().refreshQuota = [&](AssistantStore &) { ++quotaRefreshes; };
        // Does nothing, so a successful sign-in does not start a real refresh of the models.
        ConnectionsView::services().refreshCodexModels = [] {};
        ConnectionsView::services().codexSignIn = acceptedSignIn;
        {
            ConnectionsView page(world.store.get());
            page.connectCodex();
            QTRY_VERIFY(!page.connecting());
            QCOMPARE(page.error(), std::nullopt);
        }
        QVERIFY(world.store->codexConnected());
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("codexConnected")), std::optional<bool>(true));
        QCOMPARE(quotaRefreshes, 1);

        // The store and the preference are both put back to false, so that a write by the second
        // sign-in would be noticed in either.
        world.store->setCodexConnected(false);
        Preferences::standard().set(QStringLiteral("codexConnected"), false);
        ConnectionsView::services().codexSignIn = endlessSignIn;
        {
            ConnectionsView page(world.store.get());
            page.connectCodex();
            // The page must still be waiting here, because its destruction at the end of this
            // block is what cancels the sign-in.
            QVERIFY(page.connecting());
        }
        // Lets the event loop run after the cancellation, so that a late continuation would have
        // its chance to write before the checks.
        QTest::qWait(20);
        QVERIFY(!world.store->codexConnected());
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("codexConnected")), std::optional<bool>(false));
        QCOMPARE(quotaRefreshes, 1);
    }

    void notificationSwitchWritesThePreference()
    {
        ConnectionsWorld world;
        int enabled = 0;
        ConnectionsView::services().enableNotifications = [&] { ++enabled; };
        // Starts switched on, so the first click turns notifications off and the second turns them
        // on again.
        world.store->setNotifications(true);
        ConnectionsView page(world.store.get());
        page.show();
        auto *toggle = connectionsPart<QCheckBox>(&page, "notificationsToggle");
        QVERIFY(toggle->isChecked());
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        QVERIFY(!world.store->notifications());
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("notifications")), std::optional<bool>(false));
        // Switching off only records the choice; the enabling service is called on the way back
        // on, and then once.
        QCOMPARE(enabled, 0);
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("notifications")), std::optional<bool>(true));
        QCOMPARE(enabled, 1);
    }

    void engineMark_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<double>("size");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("label");
        QTest::newRow("gemini") << QStringLiteral("gemini") << 18.0 << QStringLiteral("starred")
                                << QColor(0x00, 0x7a, 0xff) << QStringLiteral("Gemini");
        QTest::newRow("orchestrator") << QStringLiteral("orchestrator") << 24.0 << QStringLiteral("system-users")
                                      << QColor(0xaf, 0x52, 0xde) << QStringLiteral("Orchestrateur");
        // Names are matched with their case: "Claude" with a capital is not recognised and gets
        // the orchestrator's symbol, colour and label.
        QTest::newRow("other case") << QStringLiteral("Claude") << 18.0 << QStringLiteral("system-users")
                                    << QColor(0xaf, 0x52, 0xde) << QStringLiteral("Orchestrateur");
        // An empty name takes the same fallback, so the mark never lacks a symbol or a label here.
        QTest::newRow("empty") << QString() << 18.0 << QStringLiteral("system-users") << QColor(0xaf, 0x52, 0xde)
                               << QStringLiteral("Orchestrateur");
    }

    void engineMark()
    {
        QFETCH(QString, engine);
        QFETCH(double, size);
        QFETCH(QString, symbol);
        QFETCH(QColor, color);
        QFETCH(QString, label);
        // The plain fixture is enough, since no provider is contacted.
        WindowsFixture world;
        EngineMark mark(engine, size);
        QCOMPARE(mark.size(), QSize(int(size), int(size)));
        QCOMPARE(EngineMark::symbolFor(engine), symbol);
        QCOMPARE(EngineMark::colorFor(engine, mark.palette()), color);
        QCOMPARE(mark.toolTip(), label);
        QCOMPARE(mark.accessibleName(), label);
        // The symbol takes 72 percent of the mark: 12.96 for a size of 18, and 17.28 for 24.
        QCOMPARE(EngineMark::symbolSize(size), size * 0.72);
        // Grabbing runs the painting code, which the checks above do not reach.
        QVERIFY(!mark.grab().isNull());
    }

    void primaryEnginesFollowTheTextColour()
    {
        QPalette palette;
        // An unusual colour, so that a match can only come from the palette passed in.
        palette.setColor(QPalette::WindowText, QColor(0x12, 0x34, 0x56));
        QCOMPARE(EngineMark::colorFor(QStringLiteral("apple"), palette), QColor(0x12, 0x34, 0x56));
        QCOMPARE(EngineMark::colorFor(QStringLiteral("codex"), palette), QColor(0x12, 0x34, 0x56));
        ZefraIdentity identity;
        QCOMPARE(identity.size(), QSize(34, 32));
        QCOMPARE(identity.accessibleName(), QStringLiteral("Tavrel"));
    }
};

// Widgets need a full QApplication, which this macro creates before running the tests.
QTEST_MAIN(ConnectionsTest)
#include "ConnectionsTest.moc"
