/*
 * Turns the key presses of a plain text editor into the composer's actions. inputMethodEvent
 * records whether a composition is open, and keyPressEvent reads that flag first, so Return and
 * Escape reach the submit and escape callbacks only outside a composition. Either callback may be
 * unset; its key is then swallowed without effect.
 */
#include "Tavrel/companion/widgets/CompanionTextInput.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

CompanionTextInput::CompanionTextInput(QWidget *parent) : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(true);
    setTabChangesFocus(false);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void CompanionTextInput::inputMethodEvent(QInputMethodEvent *event)
{
    // An empty preedit text means the composition was committed or cancelled, which gives the keys
    // back to the composer.
    m_composing = !event->preeditString().isEmpty();
    QPlainTextEdit::inputMethodEvent(event);
}

void CompanionTextInput::keyPressEvent(QKeyEvent *event)
{
    if (m_composing) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (modifiers & (Qt::ShiftModifier | Qt::AltModifier))
            textCursor().insertText(QStringLiteral("\n"));
        else if (submit)
            submit();
        event->accept();
        return;
    case Qt::Key_Escape:
        if (escape)
            escape();
        event->accept();
        return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Tab with Shift and Backtab both move backwards. With Alt, Tab inserts a tab character
        // and Backtab falls through to the base editor.
        if (!(modifiers & Qt::AltModifier)) {
            // The editor's own version keeps Tab for itself while editable.
            QWidget::focusNextPrevChild(event->key() == Qt::Key_Tab && !(modifiers & Qt::ShiftModifier));
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Tab) {
            textCursor().insertText(QStringLiteral("\t"));
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CompanionTextInput::showEvent(QShowEvent *event)
{
    QPlainTextEdit::showEvent(event);
    // A show event that arrives while the window is not visible leaves the flag set for a later
    // one.
    if (m_initialFocus && window()->isVisible()) {
        m_initialFocus = false;
        setFocus(Qt::OtherFocusReason);
    }
}
