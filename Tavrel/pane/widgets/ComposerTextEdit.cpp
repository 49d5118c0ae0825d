/*
 * Fits the height of a plain text field to its content and turns Return into a signal. A change of
 * the block count, the document size or the widget's size leads to fit, which counts the laid-out
 * lines, keeps the count in m_lines and fixes the height that sizeHint derives from it. Setting
 * that height resizes the widget and so calls fit again, which then finds the same count and stops
 * there.
 */
#include "Tavrel/pane/widgets/ComposerTextEdit.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>

namespace {

constexpr int verticalPadding = 15;
constexpr int mostLines = 7;

} // namespace

ComposerTextEdit::ComposerTextEdit(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("composerField"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    QFont body = font();
    body.setPixelSize(15);
    setFont(body);
    // sizeHint counts only lines and viewport padding, so a document margin would make the text
    // taller than the field.
    document()->setDocumentMargin(0);
    setViewportMargins(0, verticalPadding, 0, verticalPadding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::blockCountChanged, this, &ComposerTextEdit::fit);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ComposerTextEdit::fit);
    fit();
}

QSize ComposerTextEdit::sizeHint() const
{
    // With a line spacing of 18, three lines give 3 * 18 + 2 * 15 + 2 = 86.
    const int line = fontMetrics().lineSpacing();
    return {200, m_lines * line + 2 * verticalPadding + 2};
}

QSize ComposerTextEdit::minimumSizeHint() const
{
    return {60, sizeHint().height()};
}

void ComposerTextEdit::fit()
{
    // The plain-text layout measures the document in lines, wrapped ones included.
    int lines = 0;
    // A block not laid out yet still counts as one line. Blocks of 1 and 3 wrapped lines give 4; a
    // total of 12 is cut to 7 below.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += qMax(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = qBound(1, lines, mostLines);
    if (lines != m_lines) {
        // Stored before the height is set, because sizeHint reads it and the resize enters fit
        // again.
        m_lines = lines;
        setFixedHeight(sizeHint().height());
        updateGeometry();
    } else if (height() != sizeHint().height()) {
        setFixedHeight(sizeHint().height());
    }
    // Past seven lines the field scrolls to keep the cursor in view.
    ensureCursorVisible();
}

void ComposerTextEdit::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Ctrl with Return still submits; with Shift or Alt the key goes on to the base class.
    if (enter && !(event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier))) {
        Q_EMIT submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ComposerTextEdit::resizeEvent(QResizeEvent *event)
{
    // The base class goes first, so that fit counts the lines as wrapped at the new width.
    QPlainTextEdit::resizeEvent(event);
    fit();
}
