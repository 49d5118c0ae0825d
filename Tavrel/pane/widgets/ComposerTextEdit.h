#pragma once

#include <QPlainTextEdit>

// The composer's text field: plain text without a frame, 15-pixel type,
// growing with its content from one to seven visible lines. Return sends;
// Shift+Return starts a new line.
class ComposerTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerTextEdit(QWidget *parent = nullptr);

    int visibleLines() const { return m_lines; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    int m_lines = 1;
};
