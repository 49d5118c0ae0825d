#pragma once

#include "Tavrel/library/Conversation.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class AssistantStore;
class QComboBox;
class QLabel;
class QListView;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QuickMessageModel;

// The quick-access panel's content: one question at a time, sent through
// the store as the main window's composer does, into one conversation of
// the panel's own (created by the first question, kept until it is trashed
// or deleted), with the answer shown as plain text.
class TavrelQuickConversation : public QWidget {
    Q_OBJECT
public:
    explicit TavrelQuickConversation(AssistantStore *store, QWidget *parent = nullptr);

    // The panel's conversation while it exists and is not in the trash.
    std::optional<Conversation> conversation() const;
    std::optional<QUuid> conversationID() const { return m_conversationID; }
    bool busy() const;
    // Sends the question; every refusal leaves it in the field.
    void send();
    // Selects the conversation in the main window and hides the panel.
    void openInMain();

    QPlainTextEdit *questionField() const { return m_question; }
    QPushButton *sendButton() const { return m_send; }
    QComboBox *enginePicker() const { return m_engine; }
    QLabel *engineName() const { return m_engineName; }
    QLabel *keyLine() const { return m_keyLine; }
    QLabel *emptyPrompt() const { return m_emptyPrompt; }
    QListView *messages() const { return m_messages; }
    QString chosenEngine() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The panel's conversation in the store, or nothing.
    const Conversation *bound() const;
    void refresh();
    void showKeyLine();
    void buttonPressed();

    QPointer<AssistantStore> m_store;
    std::optional<QUuid> m_conversationID;
    // The picker's value; kept while its engine is not offered.
    QString m_chosen = QStringLiteral("auto");
    QToolButton *m_open = nullptr;
    QStackedWidget *m_body = nullptr;
    QLabel *m_emptyPrompt = nullptr;
    QListView *m_messages = nullptr;
    QuickMessageModel *m_model = nullptr;
    QLabel *m_failure = nullptr;
    QProgressBar *m_progress = nullptr;
    QPlainTextEdit *m_question = nullptr;
    QPushButton *m_send = nullptr;
    QLabel *m_keyLine = nullptr;
    QComboBox *m_engine = nullptr;
    QLabel *m_engineName = nullptr;
};
