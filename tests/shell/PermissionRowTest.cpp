/*
 * Checks the permission row against a fake session, so no real desktop permission is read or
 * requested. init installs m_session as the shared SessionPermissions; a test sets its fields,
 * shows a row, clicks its button, then reads the row's state and the fake's counters. The row's
 * button has two roles: it opens the settings when access is granted and requests access when it
 * is missing.
 */
#include "Tavrel/platform/FakeSessionPermissions.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/SessionPermission.h"
#include "Tavrel/shell/widgets/SessionPermissionRow.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

class PermissionRowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;
    FakeSessionPermissions m_session;

    // Joins the non-empty label texts with a bar, so a test can look for a word without knowing
    // which label holds it.
    static QString texts(const QWidget &row)
    {
        QStringList all;
        for (const QLabel *label : row.findChildren<QLabel *>())
            if (!label->text().isEmpty())
                all << label->text();
        return all.join(QLatin1Char('|'));
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        // Assigning a fresh fake clears the fields and counters left by the previous test, while
        // the object keeps its address.
        m_session = FakeSessionPermissions();
        SessionPermissions::setShared(&m_session);
    }

    void cleanup()
    {
        // Unset here so that the shared pointer does not outlast the fake it points to.
        SessionPermissions::setShared(nullptr);
        m_xdg.reset();
    }

    void permissionsTable()
    {
        QCOMPARE(SessionPermission::allCases().size(), size_t(2));
        QCOMPARE(SessionPermission(SessionPermission::accessibility).title(), QStringLiteral("Accessibilité"));
        QCOMPARE(SessionPermission(SessionPermission::screen).title(), QStringLiteral("Capture d’écran"));
        // Opposite values, so that mixing up the two permissions would fail.
        m_session.accessibility = true;
        m_session.capture = false;
        QVERIFY(SessionPermission(SessionPermission::accessibility).allowed());
        QVERIFY(!SessionPermission(SessionPermission::screen).allowed());
    }

    void grantedRowOpensTheSettings()
    {
        m_session.accessibility = true;
        SessionPermissionRow row(SessionPermission::accessibility);
        // Access is already granted, but the row reads it when shown and reports false until then.
        QVERIFY(!row.allowed()); // until shown
        row.show();
        QVERIFY(row.allowed());
        // The search is case-sensitive, so "Non autorisé" would not match.
        QVERIFY(texts(row).contains(QStringLiteral("Autorisé")));
        auto *button = row.findChild<QPushButton *>();
        QCOMPARE(button->text(), QStringLiteral("Réglages…"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(m_session.settingsOpened, 1);
        QCOMPARE(m_session.requests, 0);
    }

    void missingAccessibilityIsRequestedAndRefreshedAtOnce()
    {
        // The fake grants access as soon as it is asked, so the row must change within the click,
        // with no waiting below.
        m_session.grantOnRequest = true;
        SessionPermissionRow row(SessionPermission::accessibility);
        row.show();
        QVERIFY(texts(row).contains(QStringLiteral("Non autorisé")));
        auto *button = row.findChild<QPushButton *>();
        QCOMPARE(button->text(), QStringLiteral("Autoriser"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(m_session.requests, 1);
        QVERIFY(row.allowed());
        QCOMPARE(button->text(), QStringLiteral("Réglages…"));
    }

    void screenCaptureOnWaylandCannotBeAsked()
    {
        m_session.server = SessionPermissions::DisplayServer::wayland;
        m_session.capture = false;
        SessionPermissionRow row(SessionPermission::screen);
        row.show();
        QVERIFY(!row.allowed());
        auto *button = row.findChild<QPushButton *>();
        QCOMPARE(button->text(), QStringLiteral("Autoriser"));
        // The label stays the same, but the button is disabled and its tooltip must not be empty.
        QVERIFY(!button->isEnabled());
        QVERIFY(!button->toolTip().isEmpty());
    }

    void systemChangesShowAfterTheNextRefresh()
    {
        SessionPermissionRow row(SessionPermission::accessibility);
        row.show();
        QVERIFY(!row.allowed());
        // Changing the fake does not notify the row, which shows the new state only after it reads
        // it again.
        m_session.accessibility = true;
        // Coming back from the desktop's settings: another window becomes active.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other, TAVREL_TEST_WAIT_MS));
        QVERIFY(row.allowed());
    }
};

QTEST_MAIN(PermissionRowTest)
#include "PermissionRowTest.moc"
