#pragma once

#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QScrollArea;

// Turns the files the user picked into documents, in order, or throws on the
// first failure (BridgeError with its sentence, or the file system's error),
// without making the interface wait; stops with CancellationError when the
// token is cancelled.
using TavrelDocumentReader =
    std::function<QCoro::Task<QList<TavrelDocument>>(const QStringList &paths, Cancellation::Token token)>;

// The documents of the selected conversation as a row of chips: a chip opens
// its document; its remove button shows only in the active history and is
// disabled while an answer runs or a reset is under way. Empty, it takes no
// room. Files dropped on it are read through the reader it is given.
class TavrelAttachmentStrip : public QWidget {
    Q_OBJECT
public:
    explicit TavrelAttachmentStrip(QWidget *parent = nullptr);
    // Stops the readings still running; they report nothing.
    ~TavrelAttachmentStrip() override;

    void setDocuments(const QList<TavrelDocument> &documents);
    const QList<TavrelDocument> &documents() const { return m_documents; }
    // The remove buttons exist only in the active history.
    void setRemovable(bool removable);
    // Off while the conversation's answer runs or the store resets.
    void setRemoveEnabled(bool enabled);
    bool removable() const { return m_removable; }
    bool removeEnabled() const { return m_removeEnabled; }

    void setDocumentReader(TavrelDocumentReader reader);
    // Reads `paths` through the reader: documentsRead with every document,
    // or attachFailed with the first failure's message and no document, once
    // the reading ends.
    void attach(const QStringList &paths);

    // The freedesktop icon of a chip: a PDF by its name, else plain text.
    static QString symbolFor(const QString &name);
    static QString removeLabel(const QString &name);

Q_SIGNALS:
    void openRequested(const TavrelDocument &document);
    void removeRequested(const QUuid &id);
    void documentsRead(const QList<TavrelDocument> &documents);
    void attachFailed(const QString &message);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void rebuild();
    static QCoro::Task<void> report(QPointer<TavrelAttachmentStrip> strip, QCoro::Task<QList<TavrelDocument>> reading);

    QList<TavrelDocument> m_documents;
    bool m_removable = true;
    bool m_removeEnabled = true;
    TavrelDocumentReader m_reader;
    Cancellation m_reading;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_row = nullptr;
    QHBoxLayout *m_rowLayout = nullptr;
};
