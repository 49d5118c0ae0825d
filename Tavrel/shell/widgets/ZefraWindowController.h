#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class ZefraWindowController;

// The top-level window of a managed screen. Closing it, by any means, goes
// through its controller.
class ZefraManagedWindow : public QWidget {
    Q_OBJECT
public:
    explicit ZefraManagedWindow(ZefraWindowController *controller);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<ZefraWindowController> m_controller;
};

// Owns one managed window: titled, closable, minimisable and resizable, of
// the requested content size, never smaller than that size or 480 by 360
// allows, with its frame remembered under "Zefra-" + identifier. When the
// window closes the controller leaves the registry, runs its close action
// and goes away with its window.
class ZefraWindowController : public QObject {
    Q_OBJECT
public:
    ZefraWindowController(QString identity, const QString &title, QSize size, std::function<void()> onClose);
    ~ZefraWindowController() override;

    const QString &identity() const { return m_identity; }
    ZefraManagedWindow *window() const { return m_window.get(); }
    void setOnClose(std::function<void()> onClose) { m_onClose = std::move(onClose); }
    const std::function<void()> &onClose() const { return m_onClose; }
    void setTitle(const QString &title);
    QString title() const;

    // Closes the window, which runs the close handling.
    void close();
    // Remembers the window's frame now.
    void saveFrame();

private:
    friend class ZefraManagedWindow;
    void windowWillClose();
    void frameChanged();

    QString m_identity;
    std::function<void()> m_onClose;
    std::unique_ptr<ZefraManagedWindow> m_window;
    QTimer m_saveTimer;
    bool m_closed = false;
};
