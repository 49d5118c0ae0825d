#pragma once

#include "Tavrel/app/widgets/MainView.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

class AssistantStore;
class MainMenuCommands;
class ZefraLifecycle;

// The main window: the menu commands and the main view, built again from
// scratch whenever the interface-language setting changes (the store and
// the services stay). Each time its content comes on screen it runs the
// start-up wiring, then the view's own appearance handlers. Closing it quits
// the application through the normal termination.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(AssistantStore &store, ZefraLifecycle &lifecycle, QWidget *parent = nullptr);
    ~MainWindow() override;

    MainView *view() const { return m_view; }
    MainMenuCommands *commands() const { return m_commands; }
    // The interface-language setting the content was built for.
    QString builtLanguage() const { return m_language; }

    // A later launch asked for the window, with its links and its
    // activation token (empty when it had none).
    void activate(const QStringList &links, const QString &activationToken = QString());
    void openLink(const QString &link);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void build();
    void contentShown();
    void languageMaybeChanged();
    QSize contentMinimum() const;
    void followContentMinimum();

    AssistantStore &m_store;
    ZefraLifecycle &m_lifecycle;
    MainMenuCommands *m_commands = nullptr;
    QPointer<MainView> m_view;
    QString m_language;
};
