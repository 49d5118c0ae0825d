/*
 * Shows a document's text in a read-only editor, one window per document id.
 */
#include "Tavrel/conversations/widgets/TavrelDocumentView.h"

#include "Tavrel/shell/widgets/ZefraWindows.h"

TavrelDocumentView::TavrelDocumentView(const TavrelDocument &document, QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("documentText"));
    setReadOnly(true);
    // Text can be selected and copied by mouse or keyboard, while editing stays off.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lines wrap at the widget's width, so the hidden horizontal scroll bar leaves no text out of
    // reach.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setViewportMargins(28, 28, 28, 28);
    setMinimumSize(480, 380);
    // The window's surface shows through around and behind the text.
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    setAccessibleName(document.name);
    setPlainText(document.text);
}

QString TavrelDocumentView::windowIdentifier(const QUuid &documentID)
{
    return QStringLiteral("document-") + documentID.toString(QUuid::WithoutBraces).toUpper();
}

void TavrelDocumentView::show(const TavrelDocument &document)
{
    // The factory captures its own copy, because the caller's reference may no longer be valid
    // when the factory runs.
    const TavrelDocument shown = document;
    // The name is data: the title is not translated.
    ZefraWindows::open(windowIdentifier(document.id), document.name, ZefraWindows::defaultSize, {},
                       [shown] { return new TavrelDocumentView(shown); });
}
