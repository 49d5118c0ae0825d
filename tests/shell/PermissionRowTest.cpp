#include "Tavrel/platform/FakeSessionPermissions.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/MacSystemPermission.h"
#include "Tavrel/shell/widgets/MacSystemPermissionRow.h"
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
        m_session = FakeSessionPermissions();
        SessionPermissions::setShared(&m_session);
    }

    void cleanup()
    {
        SessionPermissions::setShared(nullptr);
        m_xdg.reset();
    }

    void permissionsTable()
    {
        QCOMPARE(MacSystemPermission::allCases().size(), size_t(2));
        QCOMPARE(MacSystemPermission(MacSystemPermission::accessibility).title(), QStringLiteral("Accessibilité"));
        QCOMPARE(MacSystemPermission(MacSystemPermission::screen).title(), QStringLiteral("Capture d’écran"));
        m_session.accessibility = true;
        m_session.capture = false;
        QVERIFY(MacSystemPermission(MacSystemPermission::accessibility).allowed());
        QVERIFY(!MacSystemPermission(MacSystemPermission::screen).allowed());
    }

    void grantedRowOpensTheSettings()
    {
        m_session.accessibility = true;
        MacSystemPermissionRow row(MacSystemPermission::accessibility);
        QVERIFY(!row.allowed()); // until shown
        row.show();
        QVERIFY(row.allowed());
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
        m_session.grantOnRequest = true;
        MacSystemPermissionRow row(MacSystemPermission::accessibility);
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
        MacSystemPermissionRow row(MacSystemPermission::screen);
        row.show();
        QVERIFY(!row.allowed());
        auto *button = row.findChild<QPushButton *>();
        QCOMPARE(button->text(), QStringLiteral("Autoriser"));
        QVERIFY(!button->isEnabled());
        QVERIFY(!button->toolTip().isEmpty());
    }

    void systemChangesShowAfterTheNextRefresh()
    {
        MacSystemPermissionRow row(MacSystemPermission::accessibility);
        row.show();
        QVERIFY(!row.allowed());
        m_session.accessibility = true;
        // Coming back from the desktop's settings: another window becomes active.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(row.allowed());
    }
};

QTEST_MAIN(PermissionRowTest)
#include "PermissionRowTest.moc"
