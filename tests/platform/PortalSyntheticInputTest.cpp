// Where the desktop's portal has no remote-desktop interface (sway's has
// ScreenCast and Screenshot only; a session may have no portal at all), the
// agent is told what this desktop lacks, before any approval, and nothing is
// asked of the portal.

#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/InterfaceState.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/PortalSyntheticInput.h"

#include <QTest>

using PortalList = QMap<QString, uint>;

class PortalSyntheticInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aDesktopWithoutRemoteDesktopSaysWhatIsMissing_data()
    {
        QTest::addColumn<PortalList>("portals");
        // Both rows lack the remote-desktop interface: the first has two other portals, the second
        // an empty list.
        QTest::newRow("sway") << PortalList{{DesktopSession::screenCastPortal, 4}, {DesktopSession::screenshotPortal, 1}};
        QTest::newRow("no portal") << PortalList{};
    }

    void aDesktopWithoutRemoteDesktopSaysWhatIsMissing()
    {
        QFETCH(PortalList, portals);
        // The display, desktop and portal list are passed in, so these facts do not depend on the
        // desktop that runs the test.
        DesktopSession session({DesktopSession::Display::wayland, DesktopSession::Desktop::other, QStringLiteral("sway")},
                               portals);
        auto input = std::make_shared<PortalSyntheticInput>(session, QDBusConnection::sessionBus());
        // InterfaceActions::key is given no input object, so it has to find this one through the
        // shared slot.
        SyntheticInput::setShared(input);
        const QString missing = QStringLiteral(
            "Ce bureau n’offre pas le portail de bureau à distance (org.freedesktop.portal.RemoteDesktop) : les "
            "clics, le défilement et les touches ne peuvent pas y être envoyés.");
        QCOMPARE(input->permission().reason(), L(missing));

        InterfaceState state;
        InterfaceContext context;
        context.provider = QStringLiteral("GPT");
        bool asked = false;
        // The approval would be granted at once, so it cannot be what stops the key press; `asked`
        // stays false only if the failure comes before the question.
        context.approve = [&asked](ComputerAction, QString, QString, std::optional<RememberedPermission>)
            -> QCoro::Task<bool> {
            asked = true;
            co_return true;
        };
        // It stays empty when nothing is thrown, and the comparison below then fails.
        QString failure;
        try {
            Async::waitFor(InterfaceActions::key(state, {{QStringLiteral("key"), QStringLiteral("Return")}}, context));
        } catch (const BridgeError &error) {
            failure = error.message();
        }
        // The slot is emptied before the checks that follow, because a failed check returns at
        // once and would leave this input in place for the next row.
        SyntheticInput::setShared(nullptr);
        QCOMPARE(failure, L(missing));
        QVERIFY(!asked);
        QVERIFY(!input->holdsSession());
    }
};

QTEST_GUILESS_MAIN(PortalSyntheticInputTest)
#include "PortalSyntheticInputTest.moc"
