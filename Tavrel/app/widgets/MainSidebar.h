#pragma once

#include <QUuid>
#include <QWidget>

class ConversationListModel;
class ConversationRowDelegate;
class MainView;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QScrollArea;
class QTimer;
class QToolButton;

// The leading column of the main window: the header with the "Nouveau"
// menu, the search field, the history views and projects, the conversations
// of the current view, and the import menu. Keeps no state of its own.
class MainSidebar : public QWidget {
    Q_OBJECT
public:
    MainSidebar(MainView &view, QAction *newConversationHint);

    QLineEdit *searchField() const { return m_search; }
    QListWidget *historyList() const { return m_history; }
    QListView *conversationList() const { return m_list; }
    // The one scroll area of the history views, projects and conversations.
    QScrollArea *scrollArea() const { return m_scroll; }
    ConversationListModel *conversationModel() const { return m_model; }
    QToolButton *newProjectButton() const { return m_newProject; }
    QToolButton *newMenuButton() const { return m_newMenu; }
    QLabel *sectionTitle() const { return m_sectionTitle; }
    // Shown under the conversations while the library is still loading.
    QLabel *loadingNote() const { return m_loadingNote; }

    // The context menus, built as they would be shown.
    QMenu *trashMenu(QWidget *parent);
    QMenu *conversationMenu(const QUuid &id, QWidget *parent);

    // A click on a history or project row, by row.
    void activateHistoryRow(int row);
    // A click on a conversation row.
    void activateConversation(const QUuid &id);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *header(QAction *newConversationHint);
    QWidget *searchRow();
    void rebuildHistory();
    void followStore();
    // The spinner of running rows.
    void followRunning();
    // More rows once the user scrolls near the end of those shown.
    void showMoreNearTheEnd();
    // Scrolls to the conversation just selected, once its row is laid out.
    void revealSelection();
    void followEnd();

    MainView &m_view;
    QLineEdit *m_search = nullptr;
    QScrollArea *m_scroll = nullptr;
    QListWidget *m_history = nullptr;
    QListView *m_list = nullptr;
    ConversationListModel *m_model = nullptr;
    ConversationRowDelegate *m_rowDelegate = nullptr;
    QLabel *m_sectionTitle = nullptr;
    QLabel *m_loadingNote = nullptr;
    QToolButton *m_newProject = nullptr;
    QToolButton *m_newMenu = nullptr;
    QTimer *m_spinner = nullptr;
    bool m_revealPending = false;
    // The scroll bar was dragged to the end: it stays there while the rest
    // of the list is laid out.
    bool m_followEnd = false;
};
