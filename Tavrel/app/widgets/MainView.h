#pragma once

#include "Tavrel/host/widgets/MainWindowHost.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>

class AssistantStore;
class DetailPane;
class MainSidebar;
class MainToolbar;
class QAction;
class QSplitter;
class ZefraPresentedFlag;

// The main window's content: the toolbar above a split view of the sidebar
// and the conversation pane. It keeps the window's own state (the flags
// that present secondary windows, the conversations waiting for the
// empty-trash confirmation, the sidebar's visibility, the composer focus);
// the rest is read from the store at each change. The main window builds a
// new one whenever the interface language changes, so this state starts
// over then.
class MainView : public QWidget, public MainWindowHost {
    Q_OBJECT
public:
    static QString typeName(Sheet sheet);

    // `newConversation` is the menu command that owns Ctrl+N; the "Nouveau"
    // menu shows its shortcut without registering it again.
    MainView(AssistantStore &store, QAction *newConversation, QWidget *parent = nullptr);
    ~MainView() override;

    AssistantStore &store() const override { return m_store; }
    ZefraPresentedFlag *flag(Sheet sheet) const { return m_flags.value(sheet); }
    void present(Sheet sheet) override;
    void showConnections() override;
    void showComputerActions() override;

    void requestEmptyTrash() override;
    const QSet<QUuid> &pendingTrashIDs() const { return m_pendingTrashIDs; }
    bool confirmEmptyTrash() const { return m_confirmEmptyTrash; }

    // A new conversation from the "Nouveau" menu or a widget link.
    void newConversation();
    void focusComposer() override;
    // A widget link; ignored during a reset or when it is no route.
    void openLink(const QString &link);
    // What the window does when its content comes on screen, after the
    // application's start-up wiring; the main window calls it once per view.
    void appeared();
    bool hasAppeared() const { return m_appeared; }
    bool breathe() const override { return m_breathe; }

    bool sidebarVisible() const;
    void setSidebarVisible(bool visible);

    MainToolbar *toolbar() const { return m_toolbar; }
    // Made at its first use: the window opens without it.
    MainSidebar *sidebar();
    DetailPane *detailPane() const { return m_detail; }
    QAction *newProjectAction() const { return m_newProject; }

    // The window title for the current history view.
    QString windowTitleText() const;

Q_SIGNALS:
    void sidebarVisibilityChanged(bool visible);
    void titleChanged(const QString &title);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void installPresentations();
    void observeStore();

    AssistantStore &m_store;
    QHash<Sheet, ZefraPresentedFlag *> m_flags;
    QSet<QUuid> m_pendingTrashIDs;
    bool m_confirmEmptyTrash = false;
    bool m_emptyTrashOnceLoaded = false;
    bool m_appeared = false;
    bool m_breathe = false;
    QStringList m_engineList;
    QString m_gptModel;
    QString m_engine;

    QAction *m_newConversation = nullptr;
    QAction *m_newProject = nullptr;
    MainToolbar *m_toolbar = nullptr;
    QSplitter *m_split = nullptr;
    MainSidebar *m_sidebar = nullptr;
    DetailPane *m_detail = nullptr;
};
