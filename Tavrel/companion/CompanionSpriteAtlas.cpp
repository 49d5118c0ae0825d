/*
 * Loads sprite sheets listed in a JSON manifest, then serves single frames cropped from them.
 * Construction decodes the entries, checks their boxes and scale against the declared size, and
 * checks that size against the decoded image. Cropping relies on those checks and indexes boxes
 * without repeating them. A frame carries its own pixels, which serve both for drawing and for
 * testing whether a point hits the character.
 */
#include "Tavrel/companion/CompanionSpriteAtlas.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/FileError.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Manifests are small; anything larger is not ours.
constexpr qint64 manifestCap = 4 * 1024 * 1024;

// A JSON number is a double, so 12.5 must be refused explicitly. The limit of 1e9 keeps the cast
// within the range of a 32-bit int.
int requireInteger(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = RecordJson::required(object, key);
    const double number = value.toDouble();
    if (!value.isDouble() || number != std::floor(number) || std::abs(number) > 1e9)
        RecordJson::fail(key, "not an integer");
    return int(number);
}

// Checks only the types of the values. A box of any length passes here; the constructor applies
// boxFits, which demands four numbers, and the limits on scale.
CompanionSpriteAtlas::Entry decodeEntry(const QJsonValue &value, const QString &name)
{
    const QJsonObject object = RecordJson::requireObject(value, name);
    CompanionSpriteAtlas::Entry entry;
    entry.file = RecordJson::requireString(object, QStringLiteral("file"));
    entry.width = requireInteger(object, QStringLiteral("width"));
    entry.height = requireInteger(object, QStringLiteral("height"));
    entry.scale = RecordJson::requireNumber(object, QStringLiteral("scale"));
    const QJsonArray boxes = RecordJson::requireArray(object, QStringLiteral("boxes"));
    for (const QJsonValue &box : boxes) {
        if (!box.isArray())
            RecordJson::fail(QStringLiteral("boxes"), "not an array");
        QList<int> numbers;
        for (const QJsonValue &number : box.toArray()) {
            if (!number.isDouble() || number.toDouble() != std::floor(number.toDouble()) ||
                std::abs(number.toDouble()) > 1e9)
                RecordJson::fail(QStringLiteral("boxes"), "not an integer");
            numbers.append(int(number.toDouble()));
        }
        entry.boxes.append(numbers);
    }
    return entry;
}

// Width and height must be positive, and a box may touch the sheet's far edge but not cross it: on
// a sheet 128 wide, x = 96 with w = 32 fits, x = 97 does not.
bool boxFits(const QList<int> &box, const CompanionSpriteAtlas::Entry &entry)
{
    if (box.size() != 4)
        return false;
    const qint64 x = box[0], y = box[1], w = box[2], h = box[3];
    if (x < 0 || y < 0 || w <= 0 || h <= 0)
        return false;
    return x + w <= entry.width && y + h <= entry.height;
}

} // namespace

QRectF CompanionSpriteAtlas::Frame::rect(QSizeF size) const
{
    // Sizes are relative to a view 256 high. With normalization 1 and a view 128 high, k is 0.5,
    // so a frame 200 high is drawn 100 high, and its bottom lies at y = 3.
    const double k = normalization * size.height() / 256;
    const double w = width * k, h = height * k;
    return {(size.width() - w) / 2, 6 * size.height() / 256, w, h};
}

bool CompanionSpriteAtlas::Frame::contains(QPointF point, QSizeF size) const
{
    const QRectF r = rect(size);
    // The far edges are excluded, so the divisions below are reached only with a rectangle of
    // positive size.
    if (point.x() < r.x() || point.y() < r.y() || point.x() >= r.x() + r.width() || point.y() >= r.y() + r.height())
        return false;
    // Maps the view point back to a source pixel; the clamp catches a quotient that rounding
    // brings up to the full width.
    const int column = std::clamp(int((point.x() - r.x()) / r.width() * width), 0, width - 1);
    const int fromBottom = int((point.y() - r.y()) / r.height() * height);
    // View points count upwards but image rows count from the top: in a frame 100 high, a point on
    // the bottom edge has fromBottom 0 and lands in row 99.
    const int row = std::clamp(height - 1 - fromBottom, 0, height - 1);
    // Four bytes per pixel with alpha last, which holds because frame() crops into RGBA8888.
    // Another pixel format there would break this offset.
    return image.constScanLine(row)[column * 4 + 3] > 32;
}

CompanionSpriteAtlas::CompanionSpriteAtlas(const QString &folder)
{
    const QDir directory(folder);
    QFile manifest(directory.filePath(QStringLiteral("manifest.json")));
    if (!manifest.open(QIODevice::ReadOnly))
        throw FileError(manifest.errorString());
    // One byte more than the cap is requested, so a file exactly at the cap is accepted while a
    // longer one shows itself without being read whole.
    const QByteArray bytes = manifest.read(manifestCap + 1);
    if (bytes.size() > manifestCap)
        throw CompanionSpriteError();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw DecodingError(QStringLiteral("manifest.json is not a JSON object"));
    const QJsonObject sheets = document.object();
    QHash<QString, Entry> entries;
    for (auto it = sheets.constBegin(); it != sheets.constEnd(); ++it)
        entries.insert(it.key(), decodeEntry(it.value(), it.key()));

    QHash<QString, QImage> images;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const Entry &entry = it.value();
        // A sheet must lie directly in the manifest's folder; a slash could lead to another one.
        if (entry.file.contains(QLatin1Char('/')))
            throw CompanionSpriteError();
        for (const QList<int> &box : entry.boxes)
            if (!boxFits(box, entry))
                throw CompanionSpriteError();
        if (!(entry.scale > 0) || !(entry.scale < 2))
            throw CompanionSpriteError();
        QImageReader reader(directory.filePath(entry.file));
        // Orientation metadata could otherwise turn the image, and the boxes would no longer match
        // its pixels.
        reader.setAutoTransform(false);
        QImage image = reader.read();
        if (image.isNull())
            throw CompanionSpriteError();
        // The boxes were checked against the manifest's size, so only an image of exactly that
        // size guarantees that they lie inside it.
        if (image.width() != entry.width || image.height() != entry.height)
            throw CompanionSpriteError();
        images.insert(it.key(), std::move(image));
    }
    m_entries = std::move(entries);
    m_images = std::move(images);
}

// Frames are cached under the sheet's name and index, such as "idleDiagonal-12". Failures are not
// cached, so they are looked up again on the next call.
std::optional<CompanionSpriteAtlas::Frame> CompanionSpriteAtlas::frame(const QString &atlas, int index)
{
    const QString key = atlas + QLatin1Char('-') + QString::number(index);
    const auto cached = m_frames.constFind(key);
    if (cached != m_frames.constEnd())
        return *cached;
    const auto entry = m_entries.constFind(atlas);
    if (entry == m_entries.constEnd() || index < 0 || index >= entry->boxes.size())
        return std::nullopt;
    const auto sheet = m_images.constFind(atlas);
    if (sheet == m_images.constEnd())
        return std::nullopt;
    // The constructor has checked that each box holds four numbers within the sheet.
    const QList<int> &box = entry->boxes.at(index);
    const int w = box[2], h = box[3];
    QImage pixels(w, h, QImage::Format_RGBA8888_Premultiplied);
    if (pixels.isNull())
        return std::nullopt;
    pixels.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is copied into the frame; copying an
        // image that is still being painted on would force a deep copy.
        QPainter painter(&pixels);
        // Source mode replaces the pixels together with their alpha instead of blending them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPoint(0, 0), *sheet, QRect(box[0], box[1], w, h));
    }
    Frame frame{pixels, w, h, entry->scale};
    m_frames.insert(key, frame);
    return frame;
}
