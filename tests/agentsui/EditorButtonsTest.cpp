// The foot of the agent and schedule editors, one row built once: "Supprimer"
// is drawn in red on the window surface in both (the two copies once set the
// red differently, one through a palette the surface's style sheet may drop).
#include "tests/agentsui/AgentsUiFixture.h"

#include "Tavrel/agents/widgets/AgentEditor.h"
#include "Tavrel/schedule/ScheduledTask.h"
#include "Tavrel/schedule/widgets/ScheduleEditor.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QImage>
#include <QPushButton>
#include <QTest>

namespace {

// Pixels of `widget` as drawn, within a small distance of `color`.
int pixelsNear(QWidget *widget, const QColor &color)
{
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - color.red()) + qAbs(pixel.green() - color.green()) +
                    qAbs(pixel.blue() - color.blue()) <
                40)
                ++count;
        }
    return count;
}

} // namespace

class EditorButtonsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deleteIsDrawnInRed_data()
    {
        QTest::addColumn<bool>("agent");
        QTest::newRow("agent editor") << true;
        QTest::newRow("schedule editor") << false;
    }

    void deleteIsDrawnInRed()
    {
        QFETCH(bool, agent);
        AgentsUiWorld world;
        TavrelSurface surface;
        QWidget *editor = nullptr;
        if (agent) {
            AgentConfig config(QStringLiteral("Rédacteur"));
            world.store->setAgents({config});
            editor = new AgentEditor(world.store.get(), config, [] {});
        } else {
            editor = new ScheduleEditor(world.store.get(),
                                        ScheduledTask(QStringLiteral("Bilan"), QStringLiteral("Résume")), [] {});
        }
        surface.setContent(editor);
        surface.resize(900, 900);
        surface.show();
        QVERIFY(QTest::qWaitForWindowExposed(&surface, TAVREL_TEST_WAIT_MS));

        auto *remove = editor->findChild<QPushButton *>(QStringLiteral("deleteButton"));
        auto *cancel = editor->findChild<QPushButton *>(QStringLiteral("cancelButton"));
        auto *save = editor->findChild<QPushButton *>(QStringLiteral("saveButton"));
        QVERIFY(remove && cancel && save);
        QVERIFY(remove->isVisibleTo(editor));
        QCOMPARE(remove->text(), QStringLiteral("Supprimer"));
        QCOMPARE(cancel->text(), QStringLiteral("Annuler"));
        QCOMPARE(save->text(), QStringLiteral("Enregistrer"));
        QVERIFY(save->isDefault());
        const QColor red(0xd7, 0x3a, 0x31);
        QVERIFY(pixelsNear(remove, red) > 0);
        QCOMPARE(pixelsNear(cancel, red), 0);
    }
};

QTEST_MAIN(EditorButtonsTest)
#include "EditorButtonsTest.moc"
