#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <exception>
#include <optional>

// A manifest or sheet that breaks a rule of the sprite format.
class CompanionSpriteError : public std::exception {
public:
    const char *what() const noexcept override { return "The companion's sprite sheets are damaged."; }
};

// The companion's sprite sheets: "manifest.json" in a folder names each sheet
// (an image file beside it, its pixel size, one box [x, y, w, h] per frame
// and a drawing scale). Every sheet is validated and decoded at
// construction; frames are cropped when first asked for and cached. Main
// thread only.
class CompanionSpriteAtlas {
public:
    struct Entry {
        QString file;
        int width = 0;
        int height = 0;
        QList<QList<int>> boxes;
        double scale = 1;
    };

    // One cropped frame. Its pixels are R, G, B, A bytes with premultiplied
    // alpha, top row first: the image is also the hit-testing copy.
    struct Frame {
        QImage image;
        int width = 0;
        int height = 0;
        double normalization = 1;

        const uchar *alpha() const { return image.constBits(); }
        // Where the frame is drawn in a view of `size`, y-up: centred, on a
        // baseline 6/256 of the height above the bottom.
        QRectF rect(QSizeF size) const;
        // Whether a y-up view point falls on a pixel whose alpha is above 32.
        bool contains(QPointF point, QSizeF size) const;
    };

    // Throws FileError (manifest unreadable), DecodingError (malformed
    // manifest) or CompanionSpriteError (a rule broken, a sheet undecodable).
    explicit CompanionSpriteAtlas(const QString &folder);

    // The bundled artwork's folder.
    static QString resourceFolder() { return QStringLiteral(":/Companion"); }

    const QHash<QString, Entry> &entries() const { return m_entries; }
    // Nothing for an unknown sheet, an index outside its boxes or a failed crop.
    std::optional<Frame> frame(const QString &atlas, int index);
    // Frames cropped so far (each sheet and index at most once).
    qsizetype cachedFrames() const { return m_frames.size(); }

private:
    QHash<QString, Entry> m_entries;
    QHash<QString, QImage> m_images;
    QHash<QString, Frame> m_frames;
};
