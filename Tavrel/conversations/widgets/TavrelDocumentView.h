#pragma once

#include "Tavrel/library/TavrelDocument.h"

#include <QPlainTextEdit>
#include <QString>

// The reading window of an attached document: its whole text, plain and
// selectable, scrolling vertically. It keeps the text it was opened with.
class TavrelDocumentView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TavrelDocumentView(const TavrelDocument &document, QWidget *parent = nullptr);

    // Opens the window "document-<UUID>" titled with the document's name,
    // or brings it forward unchanged when it is open.
    static void show(const TavrelDocument &document);
    static QString windowIdentifier(const QUuid &documentID);
};
