#pragma once

#include <QString>
#include <QWidget>

// Plain text wrapped at word boundaries (or anywhere, for long paths) and cut
// after a number of lines, the last shown line ending in an ellipsis when
// text remains. Drawn in the palette's window-text colour.
class ClampedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ClampedLabel(int maximumLines, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    int maximumLines() const { return m_maximumLines; }

    // The lines as drawn at `width`, the last one elided when cut.
    QStringList lines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_text;
    int m_maximumLines;
};
