/*
 * Drives the permissions page against the shared rule store and checks that its rows, count,
 * buttons and error label agree with the store. Each test first builds an AgentsUiWorld, fills
 * RememberedPermissions::shared(), then shows a view and changes the store through it or behind
 * it. The helpers find rows by object name and match them to rules through the "ruleID" property.
 * Where a change has to reach the disk, a second RememberedPermissions is made and its rules are
 * read back.
 */
#include "Tavrel/computer/widgets/RememberedPermissionsView.h"
#include "AgentsUiFixture.h"
#include "Tavrel/computer/widgets/ClampedLabel.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

namespace {

// The label is built from the target, so a rule for "ls" must show up in its row as "Exécuter « ls
// »".
RememberedPermission ruleFor(const QString &target, const QString &provider = QStringLiteral("Claude"))
{
    return RememberedPermission::rule(QStringLiteral("runCommand"), target, provider,
                                      QStringLiteral("Exécuter « %1 »").arg(target));
}

// Tests index this list as the display order, so rows have to be created in the order the rules
// were granted.
QList<QWidget *> rows(QWidget *view)
{
    QList<QWidget *> found;
    for (QWidget *row : view->findChildren<QWidget *>(QStringLiteral("rememberedRule")))
        if (row->parent())
            found.append(row);
    return found;
}

// Returns null when no row carries the id, which is how a test checks that a revoked rule has left
// the page.
QPushButton *revokeButton(QWidget *view, const QString &id)
{
    for (QWidget *row : rows(view))
        if (row->property("ruleID").toString() == id)
            return row->findChild<QPushButton *>(QStringLiteral("revokeButton"));
    return nullptr;
}

// Where the data folder should be, a plain file: every write fails.
void blockDataFolder(const AgentsUiWorld &world)
{
    // The folder has to go first: a file cannot be opened for writing at a path that is still a
    // directory.
    QVERIFY(QDir(world.xdg.dataFolder()).removeRecursively());
    // Opening creates an empty file, and it stays on disk after the QFile is destroyed, so the
    // path is still blocked once this helper returns.
    QFile blocker(world.xdg.dataFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
}

} // namespace

class RememberedPermissionsViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyStoreShowsOnlyTheHeader()
    {
        AgentsUiWorld world;
        RememberedPermissionsView view;
        // Children of a window that was never shown report isVisible() as false, so without this
        // the checks on the list and the button would pass for the wrong reason.
        view.show();
        QCOMPARE(part<QLabel>(&view, "ruleCount")->text(), QStringLiteral("0"));
        QVERIFY(!part<QScrollArea>(&view, "ruleList")->isVisible());
        QVERIFY(!part<QPushButton>(&view, "resetButton")->isVisible());
        QVERIFY(rows(&view).isEmpty());
    }

    void rowsFollowTheStore()
    {
        AgentsUiWorld world;
        RememberedPermissions &memory = RememberedPermissions::shared();
        // The second argument decides how long the rule lives: true is shown as "Mémorisé", false
        // as "Cette session".
        memory.grant(ruleFor(QStringLiteral("ls")), true);
        memory.grant(ruleFor(QStringLiteral("make")), false);
        RememberedPermissionsView view;
        view.show();
        QCOMPARE(rows(&view).size(), 2);
        QCOMPARE(part<QLabel>(&view, "ruleCount")->text(), QStringLiteral("2"));
        const QList<QWidget *> shown = rows(&view);
        QCOMPARE(shown.at(0)->findChild<ClampedLabel *>(QStringLiteral("ruleLabel"))->text(),
                 QStringLiteral("Exécuter « ls »"));
        QCOMPARE(shown.at(0)->findChild<QLabel *>(QStringLiteral("ruleDetail"))->text(),
                 QStringLiteral("Claude · Mémorisé"));
        QCOMPARE(shown.at(1)->findChild<QLabel *>(QStringLiteral("ruleDetail"))->text(),
                 QStringLiteral("Claude · Cette session"));

        // Granted elsewhere while the page is open: added at the end.
        memory.grant(ruleFor(QStringLiteral("git status"), QStringLiteral("GPT")), true);
        // No event loop runs between the grant and this check, so the view has to add the row
        // during the grant itself.
        QCOMPARE(rows(&view).size(), 3);
        QCOMPARE(part<QLabel>(&view, "ruleCount")->text(), QStringLiteral("3"));
        QCOMPARE(rows(&view).last()->property("ruleID").toString(), memory.rules().last().id);
        QVERIFY(part<QScrollArea>(&view, "ruleList")->height() <= RememberedPermissionsView::maximumListHeight);
    }

    void revokeOneAndResetAll()
    {
        AgentsUiWorld world;
        RememberedPermissions &memory = RememberedPermissions::shared();
        for (const char *command : {"ls", "make", "git status"})
            memory.grant(ruleFor(QString::fromUtf8(command)), true);
        // Taken from the middle of three rules, so that removing the first or last row by mistake
        // would be noticed. The id is copied before the click because the rule is gone afterwards.
        const QString middle = memory.rules().at(1).id;
        RememberedPermissionsView view;
        view.show();

        QTest::mouseClick(revokeButton(&view, middle), Qt::LeftButton);
        QCOMPARE(memory.rules().size(), 2);
        QVERIFY(!revokeButton(&view, middle));
        QCOMPARE(rows(&view).size(), 2);
        QCOMPARE(part<QLabel>(&view, "ruleCount")->text(), QStringLiteral("2"));
        QCOMPARE(RememberedPermissions().rules().size(), 2); // written to the file

        QTest::mouseClick(part<QPushButton>(&view, "resetButton"), Qt::LeftButton);
        QVERIFY(memory.rules().isEmpty());
        QVERIFY(rows(&view).isEmpty());
        QCOMPARE(part<QLabel>(&view, "ruleCount")->text(), QStringLiteral("0"));
        QVERIFY(!part<QPushButton>(&view, "resetButton")->isVisible());
        QVERIFY(RememberedPermissions().rules().isEmpty());
        QVERIFY(!view.error());
    }

    // A rule whose removal cannot be written must stay both in the store and on the page, with the
    // reason shown.
    void failedWritesShowTheirErrorAndKeepTheList()
    {
        AgentsUiWorld world;
        RememberedPermissions &memory = RememberedPermissions::shared();
        memory.grant(ruleFor(QStringLiteral("ls")), true);
        memory.grant(ruleFor(QStringLiteral("make")), true);
        const QString first = memory.rules().first().id;
        RememberedPermissionsView view;
        view.show();
        auto *error = part<QLabel>(&view, "ruleError");
        QVERIFY(!error->isVisible());

        // Done only after both rules were granted and the view was built, so the failures below
        // come from the revocation and the reset alone.
        blockDataFolder(world);
        QTest::mouseClick(revokeButton(&view, first), Qt::LeftButton);
        QCOMPARE(rows(&view).size(), 2);
        QVERIFY(view.error());
        QVERIFY(!view.error()->isEmpty());
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), *view.error());
        // Resetting meets the same blocked folder and must leave both rows too, not clear the page
        // first.
        QTest::mouseClick(part<QPushButton>(&view, "resetButton"), Qt::LeftButton);
        QCOMPARE(rows(&view).size(), 2);

        // A later success removes the row; the last error stays.
        QVERIFY(QFile::remove(world.xdg.dataFolder()));
        // Only the blocking file was removed, so the folder itself is missing here and the write
        // has to cope with that. The button is looked up again in case the rows were rebuilt.
        QTest::mouseClick(revokeButton(&view, first), Qt::LeftButton);
        QCOMPARE(rows(&view).size(), 1);
        QVERIFY(error->isVisible());
        QVERIFY(view.error());
    }

    void longLabelsAreCutAfterTwoLines()
    {
        AgentsUiWorld world;
        // The target alone has 805 characters (5 + 80 × 10), far more than two lines can hold in a
        // view 520 pixels wide.
        RememberedPermissions::shared().grant(
            ruleFor(QStringLiteral("echo ") + QStringLiteral("très long ").repeated(80)), true);
        RememberedPermissionsView view;
        view.resize(520, 400);
        view.show();
        auto *label = rows(&view).first()->findChild<ClampedLabel *>(QStringLiteral("ruleLabel"));
        // Asked for the width the label really has after show(), since the cut depends on the
        // layout.
        const QStringList lines = label->lines(label->width());
        QCOMPARE(lines.size(), 2);
        // U+2026 is the ellipsis: the cut has to be visible to the reader.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
    }
};

QTEST_MAIN(RememberedPermissionsViewTest)
#include "RememberedPermissionsViewTest.moc"
