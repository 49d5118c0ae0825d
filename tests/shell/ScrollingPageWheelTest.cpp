/*
 * Builds a window with a scrolling page, sends one synthetic wheel notch to a combo box, a spin
 * box or a slider on it, and checks which of the two moved. Each run has two stages on the same
 * page: with the focus on another widget the page must scroll and the control keep its value, and
 * with the focus on the control it is the other way round. The wheel handling is installed once,
 * before the first page is built.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/shell/widgets/ScrollingPageWheel.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

// A wheel turned over a settings-like page scrolls the page and leaves its
// choices alone until the user has put the focus on one.
class ScrollingPageWheelTest : public QObject {
    Q_OBJECT

private:
    // The window owns the rest through Qt's parent tree, so the three pointers are borrowed and
    // die with it.
    struct Page {
        QWidget window;
        QScrollArea *scroll = nullptr;
        QWidget *control = nullptr;
        QLabel *other = nullptr;
    };

    // A failed QVERIFY in here returns from build() alone, so the caller has to ask
    // currentTestFailed().
    static void build(Page &page, const QString &kind)
    {
        QVBoxLayout *column = ScrollingPage::install(&page.window);
        if (kind == QLatin1String("combo box")) {
            auto *combo = new QComboBox;
            combo->addItems({QStringLiteral("Équilibré"), QStringLiteral("Rester sur cet ordinateur"),
                             QStringLiteral("Performance")});
            page.control = combo;
        } else if (kind == QLatin1String("spin box")) {
            auto *spin = new QSpinBox;
            spin->setRange(0, 100);
            // Mid-range, so a notch in either direction has room to change the value.
            spin->setValue(50);
            page.control = spin;
        } else {
            auto *slider = new QSlider(Qt::Horizontal);
            slider->setRange(0, 100);
            slider->setValue(50);
            page.control = slider;
        }
        column->addWidget(page.control);
        page.other = new QLabel(QStringLiteral("Autre réglage"));
        page.other->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(page.other);
        // Far more rows than 300 pixels can hold, so the page has somewhere to scroll.
        for (int i = 0; i < 60; ++i)
            column->addWidget(new QLabel(QStringLiteral("Ligne %1").arg(i)));
        page.scroll = page.window.findChild<QScrollArea *>();
        page.window.resize(400, 300);
        page.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page.window, TAVREL_TEST_WAIT_MS));
        // A widget reports hasFocus() only in the active window.
        QApplication::setActiveWindow(&page.window);
        QVERIFY(QTest::qWaitForWindowActive(&page.window, TAVREL_TEST_WAIT_MS));
    }

    static int value(QWidget *control)
    {
        if (auto *combo = qobject_cast<QComboBox *>(control))
            return combo->currentIndex();
        if (auto *spin = qobject_cast<QSpinBox *>(control))
            return spin->value();
        // The control must be one of the three kinds made by build().
        return qobject_cast<QSlider *>(control)->value();
    }

    // One notch down, over the middle of the control, as the desktop sends it.
    static void turnWheel(QWidget *control)
    {
        const QPointF inside = QRectF(control->rect()).center();
        // An angle delta of 120 is one notch, 15 degrees in eighths of a degree; there is no pixel
        // delta, as from a plain mouse wheel.
        QWheelEvent wheel(inside, control->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Delivered before the call returns, so the values can be read straight after.
        QApplication::sendEvent(control, &wheel);
    }

private Q_SLOTS:
    void initTestCase() { ScrollingPageWheel::install(); }

    void wheelScrollsThePageUntilTheControlHasFocus_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("combo box") << QStringLiteral("combo box");
        QTest::newRow("spin box") << QStringLiteral("spin box");
        QTest::newRow("slider") << QStringLiteral("slider");
    }

    void wheelScrollsThePageUntilTheControlHasFocus()
    {
        QFETCH(QString, kind);
        Page page;
        build(page, kind);
        if (QTest::currentTestFailed())
            return;
        // StrongFocus takes clicks and Tab but not the wheel, unlike the WheelFocus a spin box
        // starts with.
        QCOMPARE(page.control->focusPolicy(), Qt::StrongFocus);
        page.other->setFocus();
        QTRY_VERIFY(page.other->hasFocus());
        const int before = value(page.control);
        QScrollBar *bar = page.scroll->verticalScrollBar();
        QCOMPARE(bar->value(), 0);

        turnWheel(page.control);

        QCOMPARE(value(page.control), before);
        QVERIFY(bar->value() > 0);
        // The wheel did not hand the control the focus for the next turn.
        QVERIFY(!page.control->hasFocus());

        // Chosen by the user, it takes the wheel.
        bar->setValue(0);
        page.control->setFocus();
        QTRY_VERIFY(page.control->hasFocus());
        turnWheel(page.control);
        QVERIFY(value(page.control) != before);
        QCOMPARE(bar->value(), 0);
    }
};

QTEST_MAIN(ScrollingPageWheelTest)
#include "ScrollingPageWheelTest.moc"
