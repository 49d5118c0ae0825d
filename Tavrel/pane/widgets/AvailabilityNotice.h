#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class AssistantStore;
class MainWindowHost;
class QLabel;
class QPushButton;

// Why the local model cannot answer, shown above the composer: the
// availability sentence of the store and three small buttons: the local
// model server's documentation (when it can help), "Actualiser" and
// "Connecter un service".
class AvailabilityNotice : public QWidget {
    Q_OBJECT
public:
    explicit AvailabilityNotice(MainWindowHost &view, QWidget *parent = nullptr);

    QLabel *detail() const { return m_detail; }
    QPushButton *documentationButton() const { return m_documentation; }
    QPushButton *refreshButton() const { return m_refresh; }
    QPushButton *connectButton() const { return m_connect; }
    void refresh();

    // The page the documentation button opens.
    static QUrl documentationURL();
    // How links are opened: the desktop's browser by default; tests record.
    using Opener = std::function<void(const QUrl &)>;
    static void setOpener(Opener opener);

private:
    MainWindowHost &m_view;
    QLabel *m_detail = nullptr;
    QPushButton *m_documentation = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_connect = nullptr;
};
