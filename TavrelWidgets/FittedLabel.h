#pragma once

#include <QLabel>

// One line of text that shrinks down to three quarters of its font size to
// fit, then is cut with an ellipsis; it never wraps.
class FittedLabel : public QLabel {
    Q_OBJECT
public:
    explicit FittedLabel(QString text, QFont font, QWidget *parent = nullptr);

    const QString &fullText() const { return m_text; }
    // The font size the text is drawn at, after fitting.
    qreal fittedPointSize() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    QSize minimumSizeHint() const override;

private:
    void fit();

    QString m_text;
    QFont m_font;
};
