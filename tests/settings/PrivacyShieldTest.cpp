/*
 * Checks that engaging the privacy lock hides the content of managed windows, masks their titles
 * and puts open dialogs away, and that unlocking brings content and titles back. The window tests
 * share the process-wide TavrelPrivacy::shared(), with an owner whose answers are scripted, so
 * cleanup() has to leave it unlocked for the next test. The shield is installed once, and each
 * test then opens its windows in a fresh WindowsFixture. Built with TAVREL_SHIELD_ON_X11, the same
 * cases run on a private X server, and the titles that server holds are compared as well.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelPrivacyPreferences.h"
#include "Tavrel/services/widgets/TavrelPrivacyShield.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "tests/windows/WindowsFixture.h"
#ifdef TAVREL_SHIELD_ON_X11
#include "tests/support/PrivateXServer.h"

#include <algorithm>
#include <cstdio>
#endif

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

using Result = OwnerAuthenticator::Result;

namespace {

// What a test keeps of a window's content. The widgets belong to the window, so the pointers are
// QPointers, which turn null when it deletes them.
struct Page {
    QPointer<QWidget> root;
    QPointer<QLineEdit> edit;
    QPointer<QPushButton> button;
    int clicks = 0;
};

// A managed window whose content has a field and a button.
QWidget *openWindow(const QString &identifier, Page &page)
{
    // The identifier is passed as the title too, which is why the title checks compare with it.
    // The page is filled when this builder runs.
    ZefraWindows::open(identifier, identifier, [&page] {
        auto *root = new QWidget;
        auto *layout = new QVBoxLayout(root);
        page.edit = new QLineEdit;
        page.button = new QPushButton(QStringLiteral("Bouton"));
        // The handler counts through a reference, so the Page has to outlive any click on the
        // button.
        QObject::connect(page.button, &QPushButton::clicked, [&page] { ++page.clicks; });
        layout->addWidget(page.edit);
        layout->addWidget(page.button);
        page.root = root;
        return root;
    });
    return ZefraWindows::controller(identifier)->window();
}

// The title the X server holds for the window, as the desktop shows it;
// nothing off X11 or without xprop.
std::optional<QString> serverTitle(QWidget *window)
{
#ifdef TAVREL_SHIELD_ON_X11
    const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
    // Nothing means that the title cannot be asked for, and COMPARE_SERVER_TITLE then leaves the
    // check out.
    if (xprop.isEmpty())
        return std::nullopt;
    QProcess query;
    query.start(xprop, {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_NAME")});
    // A query that fails gives an empty text instead of nothing, so that the comparison is tried
    // again and not left out.
    if (!query.waitForFinished(20'000))
        return QString();
    // _NET_WM_NAME(UTF8_STRING) = "Tavrel"
    const QString line = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
    // From the line above, the part after the first quote is Tavrel", and chopped(1) drops the
    // closing quote. A line without a quote, as when the property is not set, gives an empty text.
    const qsizetype quote = line.indexOf(QLatin1Char('"'));
    return quote < 0 ? QString() : line.mid(quote + 1).chopped(1);
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
}

// On X11, the server's own title agrees with the window's.
#define COMPARE_SERVER_TITLE(window, title)                                                                            \
    do {                                                                                                               \
        if (serverTitle(window))                                                                                       \
            QTRY_COMPARE(serverTitle(window).value_or(QString()), QString(title));                                     \
    } while (false)

} // namespace

class PrivacyShieldTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;
    // One owner for all the tests, so its answers are set anew before each question.
    std::shared_ptr<ScriptedOwnerAuthenticator> m_owner;

    TavrelPrivacy &privacy() { return TavrelPrivacy::shared(); }
    void unlock()
    {
        m_owner->results = {Result::authenticated};
        QVERIFY(Async::waitFor(privacy().unlock()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The scripted owner is put in place before the shield is installed and before a test asks
        // the shared lock for anything.
        m_owner = std::make_shared<ScriptedOwnerAuthenticator>();
        TavrelPrivacy::setSharedAuthenticator(m_owner);
        TavrelPrivacyShield::install();
    }
    void init() { m_world = std::make_unique<WindowsFixture>(); }
    void cleanup()
    {
        // The shared lock outlives the test, and a failed check leaves the test early, possibly
        // while locked. It is opened while the fixture still exists.
        if (privacy().locked())
            unlock();
        m_world.reset();
    }
    void cleanupTestCase() { TavrelPrivacy::setSharedAuthenticator(nullptr); }

    void lockingHidesEveryWindow()
    {
        Page first, second;
        QWidget *one = openWindow(QStringLiteral("Premier"), first);
        QWidget *two = openWindow(QStringLiteral("Second"), second);
        one->resize(700, 500);
        // Lets the resize reach the layout, so that the size noted next is the settled one.
        QCoreApplication::processEvents();
        const QSize contentSize = first.root->size();
        auto *dialog = new QFileDialog(one);
        // A native dialog would not be a Qt widget whose visibility can be read here.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, where exec() would hold the test until the dialog is closed.
        dialog->open();
        QPointer<QFileDialog> watched(dialog);
        QVERIFY(dialog->isVisible());
        // The focus is put where typed keys would do harm: if the lock left it there, the text
        // typed below would land in the field.
        first.edit->setFocus();

        COMPARE_SERVER_TITLE(one, QStringLiteral("Premier"));
        privacy().lock();
        QCOMPARE(one->windowTitle(), QStringLiteral("Tavrel"));
        QCOMPARE(two->windowTitle(), QStringLiteral("Tavrel"));
        COMPARE_SERVER_TITLE(one, QStringLiteral("Tavrel"));
        COMPARE_SERVER_TITLE(two, QStringLiteral("Tavrel"));
        // The dialog deletes itself when closed, so a null pointer counts as hidden too.
        QVERIFY(!watched || !watched->isVisible());
        QVERIFY(!first.root->isVisible());
        // Hidden content keeps its size, so it comes back laid out as it was.
        QCOMPARE(first.root->size(), contentSize);
        TavrelPrivacyShield *shield = TavrelPrivacyShield::of(first.root);
        QVERIFY(shield && shield->isVisible());
        QCOMPARE(shield->size(), ZefraHostedContent::of(first.root)->surface()->size());

        // Neither clicks nor keys reach the content.
        const QPoint onButton = first.button->mapTo(one, first.button->rect().center());
        // childAt() passes over hidden widgets, so this finds what a real click at the button's
        // place would meet. The point is then mapped back into that widget's own coordinates.
        QWidget *hit = one->childAt(onButton);
        QVERIFY(hit);
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(one, onButton));
        QVERIFY(!first.edit->hasFocus());
        QWidget *focused = QApplication::focusWidget();
        // With the focus nowhere, the keys go to the window itself, as the nearest thing to a user
        // typing.
        QTest::keyClicks(focused ? focused : one, QStringLiteral("secret"));
        QCOMPARE(first.clicks, 0);
        QVERIFY(first.edit->text().isEmpty());

        // A title set while locked stays masked, and is the one given back.
        two->setWindowTitle(QStringLiteral("Nouveau titre"));
        QCOMPARE(two->windowTitle(), QStringLiteral("Tavrel"));

        COMPARE_SERVER_TITLE(two, QStringLiteral("Tavrel"));

        unlock();
        QCOMPARE(one->windowTitle(), QStringLiteral("Premier"));
        QCOMPARE(two->windowTitle(), QStringLiteral("Nouveau titre"));
        COMPARE_SERVER_TITLE(one, QStringLiteral("Premier"));
        COMPARE_SERVER_TITLE(two, QStringLiteral("Nouveau titre"));
        QVERIFY(first.root->isVisible());
        // The shield is only hidden, not destroyed, so the pointer taken while locked is still
        // good.
        QVERIFY(!shield->isVisible());
    }

    void windowOpenedWhileLocked()
    {
        // Locked before the window exists: there is no change of state for the new window to react
        // to, so it has to look at the present one when it opens.
        privacy().lock();
        Page page;
        QWidget *window = openWindow(QStringLiteral("Ouverte"), page);
        QCoreApplication::processEvents();
        QCOMPARE(window->windowTitle(), QStringLiteral("Tavrel"));
        COMPARE_SERVER_TITLE(window, QStringLiteral("Tavrel"));
        QVERIFY(!page.root->isVisible());
        QVERIFY(TavrelPrivacyShield::of(page.root)->isVisible());
        unlock();
        QCOMPARE(window->windowTitle(), QStringLiteral("Ouverte"));
        COMPARE_SERVER_TITLE(window, QStringLiteral("Ouverte"));
        QVERIFY(page.root->isVisible());
    }

    void shieldShowsTheFailure()
    {
        Page page;
        openWindow(QStringLiteral("Echec"), page);
        privacy().lock();
        TavrelPrivacyShield *shield = TavrelPrivacyShield::of(page.root);
        m_owner->results = {Result::refused};
        shield->unlockButton()->click();
        // The click only starts the question and the answer comes through the event loop, hence
        // the polling.
        QTRY_VERIFY(shield->errorLabel()->isVisibleTo(shield));
        QCOMPARE(shield->errorLabel()->text(), TavrelPrivacy::failedText());
        QVERIFY(privacy().locked());
        // After a refusal the button has to be usable again, or the window would offer no second
        // try.
        QVERIFY(shield->unlockButton()->isEnabled());
    }

    // The lock page is made at the window's first lock, then kept; a window
    // that never locks has none.
    void lockPageMadeAtTheFirstLock()
    {
        Page page;
        QWidget *window = openWindow(QStringLiteral("Plus tard"), page);
        QCoreApplication::processEvents();
        TavrelPrivacyShield *shield = TavrelPrivacyShield::of(page.root);
        QVERIFY(shield && !shield->isVisible());
        // Before the first lock the shield is there but bare: no button, no error label and no
        // child at all.
        QVERIFY(!shield->unlockButton());
        QVERIFY(!shield->errorLabel());
        QVERIFY(shield->findChildren<QWidget *>().isEmpty());

        privacy().lock();
        QVERIFY(shield->isVisible());
        QPushButton *button = shield->unlockButton();
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Déverrouiller"));
        QVERIFY(button->isEnabled());
        QVERIFY(!shield->errorLabel()->isVisibleTo(shield));
        const QList<QLabel *> labels = shield->findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.cbegin(), labels.cend(), [](const QLabel *label) {
            return label->isVisible() && label->text() == QStringLiteral("Tavrel est verrouillée");
        }));
        QVERIFY(!page.root->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Tavrel"));

        unlock();
        QVERIFY(!shield->isVisible());
        QVERIFY(page.root->isVisible());
        privacy().lock();
        // The same pointer as before the unlock shows that the page was kept and not built a
        // second time.
        QCOMPARE(shield->unlockButton(), button);
        QVERIFY(button->isVisible());
    }

    // The settings section: the switch follows the owner's answer, the
    // delay and "lock now" only show while the lock is on.
    void settingsSection()
    {
        // A lock of its own, so that switching it on and locking it leave the shared one alone.
        TavrelPrivacy local(TavrelPrivacy::Options{nullptr, m_owner, false});
        TavrelPrivacyPreferences section(&local);
        section.show();
        QVERIFY(!section.toggle()->isChecked());
        QVERIFY(!section.delayPicker()->isVisible());

        m_owner->results = {Result::cancelled};
        section.toggle()->click();
        QTRY_VERIFY(!local.authenticating());
        // A click flips a checkbox by itself, so an unchecked switch here means that the section
        // put it back when the owner cancelled.
        QVERIFY(!section.toggle()->isChecked());
        QVERIFY(!section.errorLabel()->isVisible());

        m_owner->results = {Result::authenticated};
        section.toggle()->click();
        QTRY_VERIFY(local.enabled());
        QVERIFY(section.toggle()->isChecked());
        QVERIFY(section.delayPicker()->isVisible());
        QCOMPARE(section.delayPicker()->currentData().toLongLong(), qlonglong(60));
        section.delayPicker()->setCurrentIndex(section.delayPicker()->findData(qlonglong(300)));
        // Changing the index from code does not emit activated(), which stands for a choice made
        // by the user, so the signal is sent by hand.
        Q_EMIT section.delayPicker()->activated(section.delayPicker()->currentIndex());
        QCOMPARE(local.delay(), qint64(300));
        section.lockNowButton()->click();
        QVERIFY(local.locked());
    }
};

#ifdef TAVREL_SHIELD_ON_X11
// The same cases on a real X server: its own Xvfb, Qt on xcb.
int main(int argc, char **argv)
{
    // Declared outside the block below, so that the server is still there when the application
    // closes its connection.
    PrivateXServer server;
    const std::optional<QByteArray> display = PrivateXServer::start(server);
    // Without Xvfb the run ends with status 0, so a machine that lacks it does not report a
    // failure.
    if (!display) {
        std::printf("SKIP: Xvfb is not installed; the shield is not tried on X11\n");
        return 0;
    }
    // Qt picks its platform and connects to the display while QApplication is constructed, so both
    // variables have to be set before that.
    qputenv("DISPLAY", *display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QApplication application(argc, argv);
        PrivacyShieldTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}
#else
QTEST_MAIN(PrivacyShieldTest)
#endif
#include "PrivacyShieldTest.moc"
