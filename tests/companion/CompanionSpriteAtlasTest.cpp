/*
 * Checks that CompanionSpriteAtlas accepts only a consistent manifest.json, caches its cropped
 * frames and places and hit-tests them in a view, and that CompanionClip maps poses to a sheet,
 * frame indices and delays. Before each test function and data row, init() makes a fresh folder
 * with a small known sheet; the atlas tests then write their own manifest there and construct an
 * atlas on it. The clip tests need no files. The last test joins the two halves by looking up the
 * frames of the clips in the real artwork.
 */
#include "Tavrel/companion/CompanionClip.h"
#include "Tavrel/companion/CompanionSpriteAtlas.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A 128×256 sheet: transparent, with one pixel of alpha 32 at (10, 20) and
// one of alpha 33 at (11, 20), and an opaque block at the bottom.
QImage fixtureSheet(int width = 128, int height = 256)
{
    // The values are stored as premultiplied, so 33 of red at alpha 33 stands for full red. The
    // two single pixels sit on either side of the hit-test threshold: 32 must miss and 33 must
    // hit. The block fills the last 10 rows, 246 to 255 at the default height.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setPixel(10, 20, qRgba(32, 0, 0, 32));
    image.setPixel(11, 20, qRgba(33, 0, 0, 33));
    for (int y = height - 10; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(200, 100, 50, 255));
    return image;
}

// One sheet's value in the manifest, whose key is the sheet name later passed to frame(). Each box
// is x, y, width and height in sheet pixels, and its position in the list is the frame index.
QJsonObject sheetEntry(const QString &file, int width, int height, const QJsonArray &boxes, double scale)
{
    return {{"file", file}, {"width", width}, {"height", height}, {"boxes", boxes}, {"scale", scale}};
}

// A list of boxes (a braced list of one array would copy that array).
QJsonArray boxList(std::initializer_list<QJsonArray> boxes)
{
    QJsonArray list;
    for (const QJsonArray &box : boxes)
        list.append(box);
    return list;
}

void writeManifest(const QString &folder, const QJsonObject &manifest)
{
    QFile file(QDir(folder).filePath(QStringLiteral("manifest.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(manifest).toJson());
}

} // namespace

Q_DECLARE_METATYPE(CompanionPose)

class CompanionSpriteAtlasTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void validation_data();
    void validation();
    void aFileNameWithASlashFailsEvenWhenItExists();
    void framesAreCroppedOnceAndBounded();
    void drawingRectangleAndOpaqueTest();
    void clipOfEveryPose_data();
    void clipOfEveryPose();
    void facingsRoundTrip();
    void shippedArtworkIsComplete();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs anew before each test function and each data row. Replacing m_dir deletes the previous
// folder, so no manifest or image carries over from one row to the next.
void CompanionSpriteAtlasTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(fixtureSheet().save(m_dir->filePath(QStringLiteral("sheet.png"))));
    QFile garbage(m_dir->filePath(QStringLiteral("garbage.png")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("\x89PNG not really an image");
}

void CompanionSpriteAtlasTest::validation_data()
{
    QTest::addColumn<QJsonObject>("manifest");
    QTest::addColumn<bool>("loads");
    // Builds a manifest with a single sheet whose defaults match sheet.png, so a row that must
    // fail departs from a loadable manifest in one respect. An empty box list is itself valid, as
    // the row "no boxes" shows.
    const auto one = [](const QJsonArray &boxes, double scale = 1, const QString &file = QStringLiteral("sheet.png"),
                        int width = 128, int height = 256) {
        return QJsonObject{{"s", sheetEntry(file, width, height, boxes, scale)}};
    };
    QTest::newRow("a box covering the sheet") << one(boxList({QJsonArray{0, 0, 128, 256}})) << true;
    // A box must end within the sheet: 0 + 129 exceeds the width 128, and in the next row 1 + 256
    // = 257 exceeds the height 256.
    QTest::newRow("a box a pixel wider") << one(boxList({QJsonArray{0, 0, 129, 256}})) << false;
    QTest::newRow("a box a pixel lower") << one(boxList({QJsonArray{0, 1, 128, 256}})) << false;
    QTest::newRow("three numbers") << one(boxList({QJsonArray{0, 0, 128}})) << false;
    QTest::newRow("negative x") << one(boxList({QJsonArray{-1, 0, 10, 10}})) << false;
    QTest::newRow("negative y") << one(boxList({QJsonArray{0, -1, 10, 10}})) << false;
    QTest::newRow("zero width") << one(boxList({QJsonArray{0, 0, 0, 10}})) << false;
    QTest::newRow("zero height") << one(boxList({QJsonArray{0, 0, 10, 0}})) << false;
    // The scale must lie strictly between 0 and 2, so 1.999 passes while both 0 and 2 fail.
    QTest::newRow("scale 0") << one({}, 0) << false;
    QTest::newRow("scale 2") << one({}, 2) << false;
    QTest::newRow("scale -1") << one({}, -1) << false;
    QTest::newRow("scale 1.999") << one(boxList({QJsonArray{0, 0, 10, 10}}), 1.999) << true;
    QTest::newRow("width off by one") << one({}, 1, QStringLiteral("sheet.png"), 127, 256) << false;
    QTest::newRow("height off by one") << one({}, 1, QStringLiteral("sheet.png"), 128, 257) << false;
    QTest::newRow("an undecodable sheet") << one({}, 1, QStringLiteral("garbage.png")) << false;
    QTest::newRow("a missing sheet") << one({}, 1, QStringLiteral("absent.png")) << false;
    QTest::newRow("no boxes") << one({}) << true;
    QTest::newRow("a fractional width") << QJsonObject{{"s", QJsonObject{{"file", "sheet.png"},
                                                                         {"width", 128.5},
                                                                         {"height", 256},
                                                                         {"boxes", QJsonArray{}},
                                                                         {"scale", 1}}}}
                                        << false;
    QTest::newRow("no scale")
        << QJsonObject{{"s",
                        QJsonObject{{"file", "sheet.png"}, {"width", 128}, {"height", 256}, {"boxes", QJsonArray{}}}}}
        << false;
    // One bad sheet rejects the whole manifest: b's box ends at 0 + 200, past 128, although a is
    // valid.
    QTest::newRow("a good sheet beside a bad one")
        << QJsonObject{{"a", sheetEntry("sheet.png", 128, 256, {}, 1)},
                       {"b", sheetEntry("sheet.png", 128, 256, boxList({QJsonArray{0, 0, 200, 10}}), 1)}}
        << false;
}

void CompanionSpriteAtlasTest::validation()
{
    QFETCH(QJsonObject, manifest);
    QFETCH(bool, loads);
    writeManifest(m_dir->path(), manifest);
    bool loaded = false;
    // The constructor refuses a manifest by throwing, so loaded turns true only when it returns.
    try {
        CompanionSpriteAtlas atlas(m_dir->path());
        loaded = true;
    } catch (const std::exception &) {
    }
    QCOMPARE(loaded, loads);
}

void CompanionSpriteAtlasTest::aFileNameWithASlashFailsEvenWhenItExists()
{
    // The file exists and has the declared size, so only the slash in its name is left as a reason
    // to refuse it.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
    QVERIFY(fixtureSheet().save(m_dir->filePath(QStringLiteral("sub/sheet.png"))));
    writeManifest(m_dir->path(), {{"s", sheetEntry("sub/sheet.png", 128, 256, {}, 1)}});
    QVERIFY_THROWS_EXCEPTION(CompanionSpriteError, CompanionSpriteAtlas(m_dir->path()));
    QVERIFY_THROWS_EXCEPTION(std::exception, CompanionSpriteAtlas(m_dir->filePath(QStringLiteral("nowhere"))));
}

void CompanionSpriteAtlasTest::framesAreCroppedOnceAndBounded()
{
    QJsonArray boxes;
    for (int index = 0; index < 24; ++index)
        boxes.append(QJsonArray{index, 0, 4, 4});
    writeManifest(m_dir->path(), {{"directions", sheetEntry("sheet.png", 128, 256, boxes, 1)}});
    CompanionSpriteAtlas atlas(m_dir->path());
    // With 24 boxes, 24 is the first index past the end. Bad indices and unknown sheets give an
    // empty result instead of an exception, and they leave nothing in the cache: the count below
    // is 1 after the first good frame.
    QVERIFY(!atlas.frame(QStringLiteral("directions"), 24));
    QVERIFY(!atlas.frame(QStringLiteral("directions"), -1));
    QVERIFY(!atlas.frame(QStringLiteral("nothing"), 0));
    const auto first = atlas.frame(QStringLiteral("directions"), 17);
    QVERIFY(first);
    QCOMPARE(atlas.cachedFrames(), 1);
    const auto again = atlas.frame(QStringLiteral("directions"), 17);
    QCOMPARE(atlas.cachedFrames(), 1);
    // Equal cache keys mean that both frames share the same pixel data, so the second request did
    // not crop again.
    QCOMPARE(again->image.cacheKey(), first->image.cacheKey());
    QCOMPARE(first->image.format(), QImage::Format_RGBA8888_Premultiplied);
}

void CompanionSpriteAtlasTest::drawingRectangleAndOpaqueTest()
{
    writeManifest(m_dir->path(), {{"s", sheetEntry("sheet.png", 128, 256, boxList({QJsonArray{0, 0, 128, 256}}), 1)}});
    CompanionSpriteAtlas atlas(m_dir->path());
    const auto frame = atlas.frame(QStringLiteral("s"), 0);
    QVERIFY(frame);
    const QSizeF view(148, 148);
    // The view counts as 256 units high, so one unit is 148 / 256 = 0.578125. The frame becomes
    // 128 × 0.578125 = 74 wide and 256 × 0.578125 = 148 high. It is centred, (148 - 74) / 2 = 37,
    // and raised 6 units, 3.46875, above the lower edge.
    QCOMPARE(frame->rect(view), QRectF(37, 3.46875, 74, 148));
    // Bytes are R, G, B, A: the alpha of pixel (11, 20) is byte 3 of it.
    QCOMPARE(int(frame->alpha()[(20 * 128 + 11) * 4 + 3]), 33);
    // Red is 33 as well because the bytes are premultiplied; straight colour would give 255.
    QCOMPARE(int(frame->alpha()[(20 * 128 + 11) * 4 + 0]), 33);
    // View points at the centres of pixels (10, 20) and (11, 20); a view
    // pixel is 74/128 wide, and rows count from the top.
    const double k = 74.0 / 128;
    // The view's y grows upward while rows grow downward, hence 256 - row; the 0.5 aims at the
    // pixel's centre. Pixel (11, 20) gives x = 37 + 11.5 × 0.578125 ≈ 43.65 and y = 3.46875 +
    // 235.5 × 0.578125 ≈ 139.62.
    const auto at = [&](int column, int row) {
        return QPointF(37 + (column + 0.5) * k, 3.46875 + (256 - row - 0.5) * (148.0 / 256));
    };
    QVERIFY(!frame->contains(at(10, 20), view)); // alpha 32
    QVERIFY(frame->contains(at(11, 20), view));  // alpha 33
    QVERIFY(frame->contains(at(60, 250), view)); // the opaque block
    QVERIFY(!frame->contains(at(60, 100), view));
    QVERIFY(!frame->contains(QPointF(36.9, 50), view));         // left of the picture
    // This point is 1 above the lower edge, level with the opaque block, so only the excluded
    // right edge, 37 + 74 = 111, can make it miss.
    QVERIFY(!frame->contains(QPointF(111, 3.46875 + 1), view)); // the right edge is outside
    QVERIFY(frame->contains(QPointF(37, 3.46875), view));       // the bottom-left corner inside
}

void CompanionSpriteAtlasTest::clipOfEveryPose_data()
{
    QTest::addColumn<CompanionPose>("pose");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QList<double>>("delays");
    // Each row needs one delay for each index, so its two lists have equal length: five entries
    // for the idle facings seen from the front or side, seven for the three that face away.
    const QList<double> front{2.6, 0.9, 0.18, 1.4, 1.8}, away{3.2, 1.2, 3.0, 2.8, 0.6, 1.2, 2.8};
    const QList<double> step{0.16, 0.16, 0.16, 0.16};
    using F = CompanionFacing;
    // Each idle facing has a run of four frames on its sheet and starts and ends on the first of
    // them: here front has 0 to 3, left 4 to 7, back 8 to 11 and right 12 to 15.
    QTest::newRow("idle front") << CompanionPose::idle(F::front) << QStringLiteral("idleCardinal")
                                << QList<int>{0, 1, 2, 3, 0} << front;
    QTest::newRow("idle left") << CompanionPose::idle(F::left) << QStringLiteral("idleCardinal")
                               << QList<int>{4, 5, 6, 7, 4} << front;
    QTest::newRow("idle back") << CompanionPose::idle(F::back) << QStringLiteral("idleCardinal")
                               << QList<int>{8, 9, 8, 8, 10, 11, 8} << away;
    QTest::newRow("idle right") << CompanionPose::idle(F::right) << QStringLiteral("idleCardinal")
                                << QList<int>{12, 13, 14, 15, 12} << front;
    QTest::newRow("idle frontLeft") << CompanionPose::idle(F::frontLeft) << QStringLiteral("idleDiagonal")
                                    << QList<int>{0, 1, 2, 3, 0} << front;
    QTest::newRow("idle backLeft") << CompanionPose::idle(F::backLeft) << QStringLiteral("idleDiagonal")
                                   << QList<int>{4, 5, 4, 4, 6, 7, 4} << away;
    QTest::newRow("idle backRight") << CompanionPose::idle(F::backRight) << QStringLiteral("idleDiagonal")
                                    << QList<int>{8, 9, 8, 8, 10, 11, 8} << away;
    QTest::newRow("idle frontRight") << CompanionPose::idle(F::frontRight) << QStringLiteral("idleDiagonal")
                                     << QList<int>{12, 13, 14, 15, 12} << front;
    // The four diagonal facings share the front walk, frames 0 to 3, even when they face away, as
    // backLeft does. Left, back and right have runs of their own in the rows below.
    for (F facing : {F::front, F::frontLeft, F::backLeft, F::backRight, F::frontRight})
        QTest::addRow("walk %s", qPrintable(CompanionFacings::rawValue(facing)))
            << CompanionPose::walk(facing) << QStringLiteral("directions") << QList<int>{0, 1, 2, 3} << step;
    QTest::newRow("walk left") << CompanionPose::walk(F::left) << QStringLiteral("directions") << QList<int>{4, 5, 6, 7}
                               << step;
    QTest::newRow("walk back") << CompanionPose::walk(F::back) << QStringLiteral("directions")
                               << QList<int>{8, 9, 10, 11} << step;
    QTest::newRow("walk right") << CompanionPose::walk(F::right) << QStringLiteral("directions")
                                << QList<int>{12, 13, 14, 15} << step;
    QTest::newRow("climb") << CompanionPose::climb() << QStringLiteral("directions") << QList<int>{16, 17, 18, 19}
                           << QList<double>{0.26, 0.26, 0.26, 0.26};
    QTest::newRow("hop") << CompanionPose::hop() << QStringLiteral("directions") << QList<int>{20, 21, 22, 23}
                         << QList<double>{0.4, 0.24, 0.3, 0.7};
    QTest::newRow("wave") << CompanionPose::wave() << QStringLiteral("expressions")
                          << QList<int>{16, 17, 18, 19, 18, 17} << QList<double>{0.7, 0.2, 0.2, 0.4, 0.2, 0.7};
    QTest::newRow("sleep") << CompanionPose::sleep() << QStringLiteral("expressions") << QList<int>{20, 21, 22, 23}
                           << QList<double>{1.5, 2.0, 2.0, 1.5};
    QTest::newRow("talk") << CompanionPose::talk() << QStringLiteral("idleDiagonal") << QList<int>{12, 13, 14, 15, 12}
                          << front;
}

void CompanionSpriteAtlasTest::clipOfEveryPose()
{
    QFETCH(CompanionPose, pose);
    QFETCH(QString, sheet);
    QFETCH(QList<int>, indices);
    QFETCH(QList<double>, delays);
    const CompanionClip clip = CompanionClip::forPose(pose);
    QCOMPARE(clip, (CompanionClip{sheet, indices, delays}));
}

void CompanionSpriteAtlasTest::facingsRoundTrip()
{
    for (CompanionFacing facing : CompanionFacings::all)
        QCOMPARE(CompanionFacings::fromRawValue(CompanionFacings::rawValue(facing)), std::optional(facing));
    QVERIFY(!CompanionFacings::fromRawValue(QStringLiteral("Front")));
    QCOMPARE(CompanionClip::forPose(CompanionPose::talk()),
             CompanionClip::forPose(CompanionPose::idle(CompanionFacing::frontRight)));
}

void CompanionSpriteAtlasTest::shippedArtworkIsComplete()
{
    CompanionSpriteAtlas atlas(CompanionSpriteAtlas::resourceFolder());
    QList<CompanionPose> poses{CompanionPose::climb(), CompanionPose::hop(), CompanionPose::wave(),
                               CompanionPose::sleep(), CompanionPose::talk()};
    for (CompanionFacing facing : CompanionFacings::all) {
        poses.append(CompanionPose::idle(facing));
        poses.append(CompanionPose::walk(facing));
    }
    for (const CompanionPose &pose : poses) {
        const CompanionClip clip = CompanionClip::forPose(pose);
        const CompanionSpriteAtlas::Entry entry = atlas.entries().value(clip.atlas);
        for (int index : clip.indices) {
            const auto frame = atlas.frame(clip.atlas, index);
            QVERIFY2(frame, qPrintable(clip.atlas + QString::number(index)));
            // Inside a 256-unit view: standing on the baseline, not past the top.
            QVERIFY(frame->height * entry.scale + 6 <= 256);
            // The check above leaves room for the 6 units between the view's lower edge and the
            // baseline, so at scale 1 a frame may be at most 250 high; the width may use all 256.
            QVERIFY(frame->width * entry.scale <= 256);
            bool opaque = false;
            // Looks at the alpha bytes 3, 7, 11 and so on, and stops at the first above 32, the
            // threshold of the hit test. A frame with no such byte could not be hit anywhere.
            for (int byte = 3; byte < frame->width * frame->height * 4 && !opaque; byte += 4)
                opaque = frame->alpha()[byte] > 32;
            QVERIFY2(opaque, qPrintable(clip.atlas + QString::number(index)));
            // The corners stay transparent around the character.
            QCOMPARE(frame->image.pixelColor(0, 0).alpha(), 0);
        }
    }
}

QTEST_MAIN(CompanionSpriteAtlasTest)
#include "CompanionSpriteAtlasTest.moc"
