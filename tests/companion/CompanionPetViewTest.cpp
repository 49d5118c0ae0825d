/*
 * Builds a small sprite sheet and manifest in a temporary folder and checks how a pet view draws,
 * fades and takes the pointer with frames cut from it. The atlas made once in initTestCase() is
 * shared by the tests, while each test builds its own panels and views, so no picture or fade
 * carries over. Several tests hold a second view that got its frame without a fade, and compare
 * the faded view with it once the fade is over. The remaining tests check the focus rules of the
 * two panels and what the view tells assistive technology.
 */
#include "Tavrel/companion/widgets/CompanionBubblePanel.h"
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// Frames of a sheet: two 128×256 ones whose bottom ten rows are opaque
// orange, and a third with an opaque blue square in its middle.
class CompanionPetViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void aFrameLandsAtItsRectangle();
    void aLayoutChangeRedrawsWithoutFade();
    void aFadeEndsOnTheNewFrame();
    void aFadeDrawsEachStepOnce();
    void theShapeChangesWithTheFirstStep();
    void withoutAPanel();
    void panelsFocusAnswers();
    void accessibleButton();

private:
    CompanionSpriteAtlas::Frame frame();

    // Declared before the atlas, so the folder is removed only after the atlas is gone.
    QTemporaryDir m_dir;
    std::unique_ptr<CompanionSpriteAtlas> m_atlas;
};

void CompanionPetViewTest::initTestCase()
{
    QImage sheet(384, 256, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::transparent);
    // x runs over 0 to 255, so frames 0 and 1 get exactly the same pixels; only frame 2 has
    // another shape.
    for (int y = 246; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            sheet.setPixel(x, y, qRgba(200, 100, 50, 255));
    // Frame 2 starts at x = 256, so in its own coordinates the square covers columns 40 to 79 and
    // rows 100 to 139.
    for (int y = 100; y < 140; ++y)
        for (int x = 296; x < 336; ++x)
            sheet.setPixel(x, y, qRgba(40, 60, 200, 255));
    QVERIFY(sheet.save(m_dir.filePath(QStringLiteral("sheet.png"))));
    QJsonArray boxes;
    boxes.append(QJsonArray{0, 0, 128, 256});
    boxes.append(QJsonArray{128, 0, 128, 256});
    boxes.append(QJsonArray{256, 0, 128, 256});
    // The key "s" is the name the tests pass to the atlas, and the position in boxes is the frame
    // number: box 1 starts at x = 128.
    const QJsonObject manifest{
        {"s", QJsonObject{{"file", "sheet.png"}, {"width", 384}, {"height", 256}, {"boxes", boxes}, {"scale", 1}}}};
    QFile file(m_dir.filePath(QStringLiteral("manifest.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(manifest).toJson());
    // Closing flushes the buffered JSON to disk, before the atlas is given the folder.
    file.close();
    m_atlas = std::make_unique<CompanionSpriteAtlas>(m_dir.path());
}

namespace {

// A pet view filling a shown 148-point panel, as the companion places it.
CompanionPetView *shownView(CompanionPetPanel &panel)
{
    // Created before panel.show(), so Qt shows the child together with its window. The view's own
    // show() is a different call, which takes a frame and whether to fade to it.
    auto *view = new CompanionPetView(&panel);
    view->setGeometry(0, 0, 148, 148);
    panel.resize(148, 148);
    panel.show();
    return view;
}

} // namespace

// The optional is read unchecked: initTestCase() has written frame 0, and Qt Test runs no test
// function when initTestCase() fails.
CompanionSpriteAtlas::Frame CompanionPetViewTest::frame()
{
    return *m_atlas->frame(QStringLiteral("s"), 0);
}

void CompanionPetViewTest::aFrameLandsAtItsRectangle()
{
    CompanionPetPanel panel;
    panel.resize(148, 148);
    auto *view = new CompanionPetView(&panel);
    view->setGeometry(0, 0, 148, 148);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel, TAVREL_TEST_WAIT_MS));
    // The height of 256 is scaled to 148, a factor of 0.578125, so the width of 128 becomes 74 and
    // centring gives x = (148 - 74) / 2 = 37. The picture is also lifted by 6 sheet pixels, 6 *
    // 0.578125 = 3.46875.
    view->show(frame(), false);
    // y-up (37, 3.46875, 74, 148) is y-down (37, -3.46875, 74, 148).
    QCOMPARE(view->pictureRect(), QRectF(37, -3.46875, 74, 148));
    const QImage shot = view->grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    // Positions are given in points and turned into device pixels, so the same checks hold at any
    // screen scale.
    const auto alphaAt = [&](int x, int y) { return shot.pixelColor(qRound(x * ratio), qRound(y * ratio)).alpha(); };
    // The orange rows 246 to 256 land between y = 246 * 0.578125 - 3.46875 = 138.75 and 148 -
    // 3.46875 = 144.53. So 141 is inside the block, and 146 is below it though still inside the
    // view.
    QCOMPARE(alphaAt(74, 141), 255); // the opaque block, inside the rectangle
    QCOMPARE(shot.pixelColor(qRound(74 * ratio), qRound(141 * ratio)).red(), 200);
    QCOMPARE(alphaAt(20, 141), 0); // left of the rectangle
    QCOMPARE(alphaAt(74, 100), 0); // transparent part of the frame
    QCOMPARE(alphaAt(74, 146), 0); // below the baseline
    // Only the opaque pixels take the pointer.
    QVERIFY(view->containsLocal(QPointF(74, 141)));
    QVERIFY(!view->containsLocal(QPointF(74, 100)));
    QVERIFY(view->opaqueRegion().contains(QPoint(74, 141)));
    QVERIFY(!view->opaqueRegion().contains(QPoint(74, 100)));
    QCOMPARE(view->pictureScale(), panel.devicePixelRatioF());
}

void CompanionPetViewTest::aLayoutChangeRedrawsWithoutFade()
{
    CompanionPetPanel panel;
    CompanionPetView *view = shownView(panel);
    view->show(frame(), true);
    QVERIFY(!view->fading()); // nothing to fade from
    view->show(*m_atlas->frame(QStringLiteral("s"), 1), true);
    QVERIFY(view->fading());
    view->show(frame(), true); // the same frame again fades again
    QVERIFY(view->fading());
    view->resize(200, 200);
    QVERIFY(!view->fading());
    // At 200 points the frame is 100 wide, so x = 50, and the lift grows with it: 6 * 200 / 256 =
    // 4.6875, which puts the top at -4.6875.
    QCOMPARE(view->pictureRect(), QRectF(50, 200 - 6 * 200 / 256.0 - 200, 100, 200));
}

void CompanionPetViewTest::aFadeEndsOnTheNewFrame()
{
    const CompanionSpriteAtlas::Frame next = *m_atlas->frame(QStringLiteral("s"), 1);
    CompanionPetPanel still;
    auto *reference = new CompanionPetView(&still);
    reference->setGeometry(0, 0, 148, 148);
    still.resize(148, 148);
    still.show();
    reference->show(next, false);

    CompanionPetPanel panel;
    CompanionPetView *view = shownView(panel);
    QVERIFY(QTest::qWaitForWindowExposed(&panel, TAVREL_TEST_WAIT_MS));
    // Shown without a fade, so that the next frame has a picture to fade from.
    view->show(frame(), false);
    view->show(next, true);
    QVERIFY(view->fading());
    QTRY_VERIFY(!view->fading());
    QCOMPARE(view->grab().toImage(), reference->grab().toImage());
}

namespace {

// Counts the paint events of the object it filters. Returning false lets each event go on to the
// view, which therefore still draws.
class PetPaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

void CompanionPetViewTest::aFadeDrawsEachStepOnce()
{
    CompanionPetPanel panel;
    CompanionPetView *view = shownView(panel);
    QVERIFY(QTest::qWaitForWindowExposed(&panel, TAVREL_TEST_WAIT_MS));
    view->show(frame(), false);
    QTest::qWait(100); // lets the first picture be drawn before counting
    PetPaintCounter counter;
    view->installEventFilter(&counter);
    view->show(*m_atlas->frame(QStringLiteral("s"), 1), true);
    QTRY_VERIFY(!view->fading());
    // The last step may have ended the fade with its repaint still queued; it is delivered here,
    // while the counter is still listening.
    QCoreApplication::processEvents();
    view->removeEventFilter(&counter);
    // However late its timer, a fade never draws more pictures than its steps
    // (a step that rounds past the end used to add one).
    QVERIFY(counter.paints >= 1);
    // Qt may merge several update requests into one paint, so the count has an upper and a lower
    // bound instead of an exact value.
    QVERIFY2(counter.paints <= CompanionPetView::fadeSteps, qPrintable(QString::number(counter.paints)));
}

void CompanionPetViewTest::theShapeChangesWithTheFirstStep()
{
    // Frames 0 and 1 have the same opaque pixels, so only this one can show when the region
    // switches.
    const CompanionSpriteAtlas::Frame square = *m_atlas->frame(QStringLiteral("s"), 2);
    CompanionPetPanel still;
    auto *reference = new CompanionPetView(&still);
    reference->setGeometry(0, 0, 148, 148);
    reference->show(square, false);

    CompanionPetPanel panel;
    CompanionPetView *view = shownView(panel);
    view->show(frame(), false);
    const QRegion before = view->opaqueRegion();
    QVERIFY(!before.isEmpty());
    QVERIFY(reference->opaqueRegion() != before);
    // No events are processed between this call and the next comparison, so no timer step can have
    // run.
    view->show(square, true);
    // Nothing of the new frame is drawn yet: the old one still takes the pointer.
    QCOMPARE(view->opaqueRegion(), before);
    QTRY_VERIFY(!view->fading());
    QCOMPARE(view->opaqueRegion(), reference->opaqueRegion());
}

// A view without a parent still answers: the point is not opaque, with or without a frame, and the
// scale falls back to 2.0.
void CompanionPetViewTest::withoutAPanel()
{
    CompanionPetView view;
    view.resize(148, 148);
    QVERIFY(!view.containsOpaque(QPointF(74, 10)));
    view.show(frame(), false);
    QVERIFY(!view.containsOpaque(QPointF(74, 10)));
    QCOMPARE(view.pictureScale(), 2.0);
}

void CompanionPetViewTest::panelsFocusAnswers()
{
    CompanionPetPanel pet;
    CompanionBubblePanel bubble;
    // The bubble may take the keyboard and the pet may not, and neither may be the main window.
    // The window flags must agree with these answers, since the window system goes by the flags.
    QVERIFY(!pet.canBecomeKey());
    QVERIFY(!pet.canBecomeMain());
    QVERIFY(bubble.canBecomeKey());
    QVERIFY(!bubble.canBecomeMain());
    QVERIFY(pet.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    QVERIFY(!bubble.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    QVERIFY(pet.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(bubble.windowFlags().testFlag(Qt::FramelessWindowHint));
}

void CompanionPetViewTest::accessibleButton()
{
    CompanionPetPanel panel;
    auto *view = new CompanionPetView(&panel);
    panel.show();
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(view);
    // Each pointer is checked before it is used; a failed QVERIFY leaves the test at once.
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::Button);
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Parler au compagnon"));
    QCOMPARE(accessible->text(QAccessible::Description),
             QStringLiteral("Cliquez pour dialoguer ou faites glisser pour déplacer le compagnon."));
    QVERIFY(accessible->actionInterface());
    QVERIFY(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
}

QTEST_MAIN(CompanionPetViewTest)
#include "CompanionPetViewTest.moc"
