#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class AssistantStore;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The new-project form: a name and instructions, then "Créer" makes the
// project, filters the list on it and closes the window. Nothing is stored
// before "Créer"; Return creates nothing.
class ProjectSheet : public QWidget {
    Q_OBJECT
public:
    // `dismiss` empty: closes the managed window that shows the form.
    explicit ProjectSheet(AssistantStore *store, std::function<void()> dismiss = {}, QWidget *parent = nullptr);

    // Opens (or brings forward) the form in its own window; the command
    // palette uses "new-project".
    static void open(AssistantStore *store, const QString &identifier = QStringLiteral("new-project"));

    void create();
    void cancel();
    bool canCreate() const;

private:
    void dismiss();
    void updateButtons();

    QPointer<AssistantStore> m_store;
    std::function<void()> m_dismiss;
    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QPushButton *m_create = nullptr;
};
