#include "Tavrel/platform/FakeDesktopAppearance.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/PointerSurfaceView.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QBackingStore>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <cmath>

#include <memory>

namespace {

// Counts how often it is drawn.
class PaintCounter : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override { ++paints; }
};

} // namespace

// The overlay in a real (offscreen) window driven with synthetic events.
class PointerSurfaceTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;
    FakeDesktopAppearance m_desktop;
    std::unique_ptr<QWidget> m_window;
    QWidget *m_host = nullptr;
    QPushButton *m_button = nullptr;
    PointerSurfaceView *m_overlay = nullptr;
    // The trail's clock, held by the test: the trail ages only as a test
    // says, however slow the machine.
    double m_time = 100;

    // A move a hand makes at 50 moves a second.
    void move(QPoint point)
    {
        m_time += 0.02;
        QTest::mouseMove(m_window->windowHandle(), point);
    }

    // Lets the trail fade frame by frame, as the screen's refresh would,
    // until its timer stops.
    bool fadeOut()
    {
        return QTest::qWaitFor(
            [this] {
                m_time += 1.0 / 60;
                return !m_overlay->animating();
            },
            30000);
    }

    // Paints what showing and raising left to paint now: an update the
    // window has scheduled would otherwise land later, amid the counted
    // frames, whenever the machine is slow.
    void settle()
    {
        m_window->repaint();
        QCoreApplication::sendPostedEvents();
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        m_desktop.setAnimationsEnabled(std::nullopt);
        TavrelAppearance::shared().setDesktop(&m_desktop);
        m_window = std::make_unique<QWidget>();
        m_window->resize(400, 300);
        // The host covers only part of the window, so a move can leave it.
        m_host = new QWidget(m_window.get());
        m_host->setGeometry(0, 0, 300, 300);
        m_button = new QPushButton(QStringLiteral("Under"), m_host);
        m_button->setGeometry(20, 20, 120, 40);
        m_overlay = zefraPointerEffect(m_host);
        m_time = 100;
        m_overlay->setClock([this] { return m_time; });
        m_window->show();
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get(), 30000));
    }

    void cleanup()
    {
        m_window.reset();
        m_xdg.reset();
    }

    void movementsFeedTheTrailAndClicksPassThrough()
    {
        QVERIFY(m_overlay->attached());
        QCOMPARE(m_overlay->geometry(), m_host->rect());
        move(QPoint(50, 50));
        move(QPoint(60, 55));
        QCOMPARE(m_overlay->trail().samples.size(), 2);
        QCOMPARE(m_overlay->trail().samples.first().point, QPointF(50, 50));
        QVERIFY(m_overlay->animating());

        QSignalSpy clicked(m_button, &QPushButton::clicked);
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, QPoint(40, 40));
        QCOMPARE(clicked.count(), 1);
    }

    void leavingTheBoundsStopsAndClears()
    {
        move(QPoint(50, 50));
        QVERIFY(!m_overlay->trail().samples.isEmpty());
        move(QPoint(350, 50));
        QVERIFY(m_overlay->trail().samples.isEmpty());
        QVERIFY(!m_overlay->animating());
    }

    // The trail redraws only around itself: a widget far from the pointer
    // is not drawn again at every frame.
    void farWidgetsAreNotRedrawn()
    {
        auto *far = new PaintCounter(m_host);
        far->setGeometry(200, 200, 80, 80);
        far->show();
        m_overlay->raise();
        QTRY_VERIFY(far->paints > 0);
        settle();
        const int before = far->paints;
        move(QPoint(50, 50));
        move(QPoint(70, 60));
        move(QPoint(90, 62));
        QVERIFY(m_overlay->animating());
        QVERIFY(fadeOut());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(far->paints, before);
    }

    // Nor is one inside the trail's bounds but away from its path: a bent
    // trail redraws along itself, not the whole box it spans.
    void widgetsBesideABentTrailAreNotRedrawn()
    {
        auto *inside = new PaintCounter(m_host);
        inside->setGeometry(30, 170, 80, 80);
        inside->show();
        m_overlay->raise();
        QTRY_VERIFY(inside->paints > 0);
        settle();
        const int before = inside->paints;
        for (const QPoint &point : {QPoint(20, 20), QPoint(80, 20), QPoint(140, 20), QPoint(200, 20), QPoint(260, 20),
                                    QPoint(260, 80), QPoint(260, 140), QPoint(260, 200), QPoint(260, 260)})
            move(point);
        QVERIFY(m_overlay->animating());
        QVERIFY(fadeOut());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(inside->paints, before);
    }

    // Nor one inside the box of a single diagonal stretch: the boxes follow
    // the stroke, not the square its ends span, however long and straight a
    // stretch of the curve is (a slow machine may have dropped the first
    // sample, leaving one long straight piece).
    void widgetsBesideADiagonalStretchAreNotRedrawn_data()
    {
        QTest::addColumn<QRect>("beside");
        QTest::addColumn<QList<QPoint>>("moves");
        // All clear of the button, which the pointer crosses.
        QTest::newRow("bent into pieces") << QRect(150, 30, 40, 40)
                                          << QList<QPoint>{{20, 20}, {80, 80}, {140, 140}, {200, 200}};
        QTest::newRow("one straight piece") << QRect(76, 78, 20, 18) << QList<QPoint>{{20, 80}, {120, 180}};
        QTest::newRow("straight, then a bend") << QRect(150, 30, 40, 40)
                                               << QList<QPoint>{{66, 66}, {140, 140}, {200, 200}};
    }

    void widgetsBesideADiagonalStretchAreNotRedrawn()
    {
        QFETCH(QRect, beside);
        QFETCH(QList<QPoint>, moves);
        auto *counter = new PaintCounter(m_host);
        counter->setGeometry(beside);
        counter->show();
        m_overlay->raise();
        QTRY_VERIFY(counter->paints > 0);
        settle();
        const int before = counter->paints;
        for (const QPoint &point : std::as_const(moves))
            move(point);
        QVERIFY(m_overlay->animating());
        QVERIFY(fadeOut());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(counter->paints, before);
    }

    // What the window shows now, as its backing store holds it.
    QImage shown() const
    {
        QPaintDevice *device = m_window->backingStore() ? m_window->backingStore()->paintDevice() : nullptr;
        return device && device->devType() == QInternal::Image ? static_cast<QImage *>(device)->copy() : QImage();
    }

    // What the user sees stays as the page draws it: a change beside the
    // trail while it fades shows at once, and once the trail is gone the
    // window is exactly the page again.
    void thePageShowsAsItDrawsDuringAndAfterTheTrail()
    {
        auto *label = new QLabel(QStringLiteral("Avant"), m_host);
        label->setGeometry(160, 230, 120, 30);
        label->show();
        m_overlay->raise();
        settle();
        const QImage page = shown();
        QVERIFY(!page.isNull());
        for (const QPoint &point : {QPoint(20, 120), QPoint(80, 140), QPoint(140, 160), QPoint(200, 150)})
            move(point);
        QVERIFY(m_overlay->animating());
        // A frame of the trail is on screen.
        QTRY_VERIFY_WITH_TIMEOUT(shown() != page, 30000);

        const QRect where = label->geometry();
        label->setText(QStringLiteral("Après, plus long"));
        QImage during;
        QTRY_VERIFY((during = shown()).copy(where) != page.copy(where));
        QVERIFY(m_overlay->animating());
        QVERIFY(fadeOut());
        settle();
        const QImage after = shown();
        QCOMPARE(during.copy(where), after.copy(where));
        QVERIFY(page.copy(where) != after.copy(where));

        // The trail leaves nothing behind.
        label->setText(QStringLiteral("Avant"));
        settle();
        QCOMPARE(shown(), page);
        for (const QPoint &point : {QPoint(20, 120), QPoint(80, 140), QPoint(140, 160), QPoint(200, 150)})
            move(point);
        QVERIFY(fadeOut());
        QTRY_COMPARE(shown(), page);
    }

    // Nor are the widgets the trail crosses, as it moves over them and
    // fades: the page beneath is drawn as the window showed it.
    void widgetsBeneathTheTrailAreNotRedrawn()
    {
        auto *beneath = new PaintCounter(m_host);
        beneath->setGeometry(40, 100, 200, 120);
        beneath->show();
        m_overlay->raise();
        QTRY_VERIFY(beneath->paints > 0);
        settle();
        const int before = beneath->paints;
        for (const QPoint &point : {QPoint(20, 120), QPoint(80, 140), QPoint(140, 180), QPoint(200, 200),
                                    QPoint(230, 150), QPoint(180, 110)}) {
            move(point);
            QCoreApplication::sendPostedEvents();
        }
        QVERIFY(m_overlay->animating());
        QVERIFY(fadeOut());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(beneath->paints, before);
    }

    // Whether the window shows what drawing the whole window (page, trail
    // and whatever lies over them) shows.
    bool showsAsDrawnWhole() const
    {
        QImage whole(m_window->size(), QImage::Format_ARGB32_Premultiplied);
        m_window->render(&whole);
        const QImage a = shown().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (a.size() != whole.size())
            return false;
        for (int y = 0; y < a.height(); ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(a.constScanLine(y));
            const auto *wholeRow = reinterpret_cast<const QRgb *>(whole.constScanLine(y));
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = row[x], q = wholeRow[x];
                // The rasteriser may round an edge pixel of a clipped
                // stroke one step the other way.
                if (std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))}) > 1)
                    return false;
            }
        }
        return true;
    }

    // While the trail moves and fades, the window shows what drawing the
    // whole window (page and trail) shows, even as a widget beneath changes.
    void theWindowShowsThePageAndTheTrailAsDrawnWhole()
    {
        auto *label = new QLabel(QStringLiteral("Avant"), m_host);
        label->setGeometry(60, 120, 160, 40);
        label->show();
        m_overlay->raise();
        settle();
        const QList<QPoint> path{{20, 120}, {80, 140}, {140, 180}, {200, 150}, {150, 120}, {90, 110}};
        for (qsizetype i = 0; i < path.size(); ++i) {
            move(path[i]);
            if (i == 3)
                label->setText(QStringLiteral("Après, plus long"));
            QTRY_VERIFY(showsAsDrawnWhole());
        }
        for (int step = 0; step < 6; ++step) {
            m_time += 0.03;
            QTRY_VERIFY(showsAsDrawnWhole());
        }
        QVERIFY(fadeOut());
        QTRY_VERIFY(showsAsDrawnWhole());
    }

    // What lies over the trail stays over it: the trail is not drawn over a
    // widget raised above it, nor shown while the overlay is hidden.
    void theTrailStaysBeneathWhatLiesOverIt_data()
    {
        QTest::addColumn<QString>("over");
        QTest::addColumn<bool>("opaque");
        QTest::newRow("a sibling raised over it") << QStringLiteral("sibling") << false;
        QTest::newRow("an opaque sibling raised over it") << QStringLiteral("sibling") << true;
        QTest::newRow("a child of its own") << QStringLiteral("child") << false;
        QTest::newRow("a widget over its host") << QStringLiteral("window") << false;
        QTest::newRow("an opaque widget over its host") << QStringLiteral("window") << true;
        QTest::newRow("the overlay hidden") << QStringLiteral("hidden") << false;
    }

    void theTrailStaysBeneathWhatLiesOverIt()
    {
        QFETCH(QString, over);
        QFETCH(bool, opaque);
        // Paints all of itself, though only an opaque one says so.
        class Cover : public QWidget {
        public:
            using QWidget::QWidget;

        protected:
            void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor(150, 40, 40)); }
        };
        QWidget *parent = over == QLatin1String("sibling") ? m_host
                          : over == QLatin1String("child") ? static_cast<QWidget *>(m_overlay)
                                                            : m_window.get();
        auto *cover = new Cover(parent);
        cover->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
        cover->setGeometry(70, 90, 110, 80);
        cover->setVisible(over != QLatin1String("hidden"));
        // Raised once the overlay has raised itself over the new child.
        QCoreApplication::sendPostedEvents();
        cover->raise();
        if (over == QLatin1String("hidden"))
            m_overlay->hide();
        settle();
        QVERIFY(showsAsDrawnWhole());
        for (const QPoint &point : {QPoint(20, 120), QPoint(80, 140), QPoint(140, 160), QPoint(200, 150),
                                    QPoint(150, 110), QPoint(60, 100)}) {
            move(point);
            QTRY_VERIFY(showsAsDrawnWhole());
        }
        QVERIFY(m_overlay->animating());
        for (int step = 0; step < 4; ++step) {
            m_time += 0.03;
            QTRY_VERIFY(showsAsDrawnWhole());
        }
        QVERIFY(fadeOut());
        QTRY_VERIFY(showsAsDrawnWhole());
    }

    // The trail fades in along its length, from nothing where it starts to
    // its strongest at the pointer, in the scheme's colour.
    void theTrailStrengthensTowardsThePointer()
    {
        settle();
        const QImage page = shown().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int x = 40; x <= 220; x += 30)
            move(QPoint(x, 150));
        QTRY_VERIFY(shown() != page.convertToFormat(shown().format()));
        const QImage now = shown().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // How far each column along the trail is from the page, at most.
        QList<int> apart(now.width(), 0);
        for (int x = 0; x < now.width(); ++x)
            for (int y = 140; y <= 160; ++y) {
                const QRgb a = now.pixel(x, y), b = page.pixel(x, y);
                apart[x] = std::max({apart[x], std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                     std::abs(qBlue(a) - qBlue(b))});
            }
        const auto first = std::find_if(apart.cbegin(), apart.cend(), [](int d) { return d > 0; });
        const auto last = std::find_if(apart.crbegin(), apart.crend(), [](int d) { return d > 0; });
        QVERIFY(first != apart.cend());
        const int start = int(first - apart.cbegin()), end = int(apart.crend() - last) - 1;
        QVERIFY2(end - start > 60, qPrintable(QStringLiteral("%1 to %2").arg(start).arg(end)));
        const auto at = [&](double along) {
            const int x = start + int(along * (end - start));
            return *std::max_element(apart.cbegin() + x - 3, apart.cbegin() + x + 4);
        };
        QVERIFY2(at(0.1) < at(0.5) && at(0.5) < at(0.9),
                 qPrintable(QStringLiteral("%1, %2, %3").arg(at(0.1)).arg(at(0.5)).arg(at(0.9))));
        QVERIFY(at(0.1) * 3 < at(0.9));
        // Towards the light scheme's teal: red gives way more than blue.
        const int x = start + int(0.9 * (end - start));
        QRgb strongest = page.pixel(x, 150);
        for (int y = 140; y <= 160; ++y)
            if (qRed(now.pixel(x, y)) < qRed(strongest))
                strongest = now.pixel(x, y);
        const QRgb under = page.pixel(x, 150);
        QVERIFY(qRed(under) - qRed(strongest) > qBlue(under) - qBlue(strongest));
    }

    // A repaint of part of the trail, as when a widget beneath it changes,
    // draws that part as a repaint of the whole trail does.
    void aPartOfTheTrailIsDrawnAsTheWholeTrailDrawsIt()
    {
        settle();
        const auto render = [this](const QRect &part) {
            QImage image(m_window->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            m_window->render(&image, part.topLeft(), QRegion(part));
            return image;
        };
        const QImage page = render(m_window->rect());
        const auto tiles = [] {
            QList<QRect> all;
            for (int y = 0; y < 300; y += 15)
                for (int x = 0; x < 300; x += 15)
                    all.append(QRect(x, y, 15, 15));
            return all;
        }();
        const QList<QPoint> bend{{20, 120}, {80, 140}, {140, 180}, {150, 240}, {90, 260}};
        // A frame of the trail across several tiles.
        for (const QPoint &point : bend)
            move(point);
        const QImage whole = render(m_window->rect());
        QVERIFY(std::count_if(tiles.cbegin(), tiles.cend(),
                              [&](const QRect &tile) { return whole.copy(tile) != page.copy(tile); }) >= 4);

        // Nothing runs between the renders, so they draw the same frame.
        for (const QRect &tile : tiles) {
            // The rasteriser may round a covered pixel's edge once the other
            // way: one step of a channel, never seen.
            const QImage part = render(tile);
            for (int y = tile.top(); y <= tile.bottom(); ++y) {
                for (int x = tile.left(); x <= tile.right(); ++x) {
                    const QRgb a = part.pixel(x, y), b = whole.pixel(x, y);
                    const int apart = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                                std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                    QVERIFY2(apart <= 1, qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
                }
            }
        }
    }

    // Frames come as a display link's would: once per refresh of the screen,
    // never more than 120 a second.
    void framesFollowTheScreensRefresh()
    {
        move(QPoint(50, 50));
        move(QPoint(55, 50));
        QVERIFY(m_overlay->animating());
        const QScreen *screen = m_window->screen();
        QVERIFY(screen);
        const double rate = std::clamp(screen->refreshRate(), 30.0, 120.0);
        QCOMPARE(m_overlay->frameInterval(), int(std::lround(1000 / rate)));
        QVERIFY(m_overlay->frameInterval() >= 1000 / PointerSurfaceView::frameRate);
    }

    void theTrailFadesAndTheTimerStops()
    {
        move(QPoint(50, 50));
        move(QPoint(55, 50));
        QVERIFY(m_overlay->animating());
        QVERIFY(fadeOut());
        QVERIFY(m_overlay->trail().samples.isEmpty());
    }

    // Untouched, the trail runs on the monotonic clock and fades by itself.
    void theMonotonicClockAgesTheTrail()
    {
        m_overlay->setClock({});
        QTest::mouseMove(m_window->windowHandle(), QPoint(50, 50));
        QTest::mouseMove(m_window->windowHandle(), QPoint(55, 50));
        QTRY_VERIFY_WITH_TIMEOUT(!m_overlay->animating(), 30000);
        QVERIFY(m_overlay->trail().samples.isEmpty());
    }

    void preferenceAndReducedMotionSwitchItOff()
    {
        TavrelAppearance::shared().setPointerEffect(false);
        QVERIFY(!m_overlay->enabled());
        QVERIFY(!m_overlay->attached());
        move(QPoint(50, 50));
        QVERIFY(m_overlay->trail().samples.isEmpty());

        TavrelAppearance::shared().setPointerEffect(true);
        QVERIFY(m_overlay->attached());
        move(QPoint(70, 60));
        QVERIFY(!m_overlay->trail().samples.isEmpty());
        m_desktop.setAnimationsEnabled(false);
        QVERIFY(!m_overlay->enabled());
        QVERIFY(m_overlay->trail().samples.isEmpty());
    }

    void anotherWindowChangesNothing()
    {
        QWidget other;
        other.setGeometry(500, 350, 200, 200);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other, TAVREL_TEST_WAIT_MS));
        QTest::mouseMove(other.windowHandle(), QPoint(50, 50));
        QVERIFY(m_overlay->trail().samples.isEmpty());
    }

    void darkSchemeIsPassedOn()
    {
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::dark);
        QVERIFY(m_overlay->dark());
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::light);
        QVERIFY(!m_overlay->dark());
    }
};

QTEST_MAIN(PointerSurfaceTest)
#include "PointerSurfaceTest.moc"
