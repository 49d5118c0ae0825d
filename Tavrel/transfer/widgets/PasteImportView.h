#pragma once

#include <QPointer>
#include <QWidget>

class AssistantStore;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// A typed or pasted text imported as a new conversation whose only message
// is that text, from the user, marked with where it came from.
class PasteImportView : public QWidget {
    Q_OBJECT
public:
    explicit PasteImportView(AssistantStore *store, QWidget *parent = nullptr);

    QLineEdit *titleField() const { return m_title; }
    QComboBox *sourcePicker() const { return m_source; }
    QPlainTextEdit *textEditor() const { return m_text; }
    QPushButton *pasteButton() const { return m_paste; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *importButton() const { return m_import; }

    // The clipboard's plain text replaces the whole text (empty when the
    // clipboard holds none).
    void paste();
    void import();

private:
    void updateImport();

    QPointer<AssistantStore> m_store;
    QLineEdit *m_title = nullptr;
    QComboBox *m_source = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QPushButton *m_paste = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_import = nullptr;
};
