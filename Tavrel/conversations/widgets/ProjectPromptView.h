#pragma once

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class AssistantStore;
class QLabel;
class QPlainTextEdit;

// The project-instructions editor. When first shown it captures the project
// (the one it was opened for, else the current project) with its name and
// instructions; "Enregistrer" writes the edited text to that project even if
// the selection moved meanwhile.
class ProjectPromptView : public QWidget {
    Q_OBJECT
public:
    // `dismiss` empty: closes the managed window that shows the editor.
    explicit ProjectPromptView(AssistantStore *store, std::optional<QUuid> project = std::nullopt,
                               std::function<void()> dismiss = {}, QWidget *parent = nullptr);

    // The window of a project hit of the global search:
    // "project-search-<UUID>", brought forward unchanged when open.
    static void openForSearch(AssistantStore *store, const QUuid &projectID);
    static QString searchWindowIdentifier(const QUuid &projectID);

    std::optional<QUuid> projectID() const { return m_projectID; }
    QString projectName() const { return m_projectName; }
    QString text() const;
    void save();
    void cancel();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void capture();
    void dismiss();

    QPointer<AssistantStore> m_store;
    std::optional<QUuid> m_requested;
    std::function<void()> m_dismiss;
    bool m_captured = false;
    std::optional<QUuid> m_projectID;
    QString m_projectName;
    QLabel *m_heading = nullptr;
    QPlainTextEdit *m_editor = nullptr;
};
