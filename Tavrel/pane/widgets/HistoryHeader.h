#pragma once

#include <QWidget>

class MainWindowHost;
class QLabel;
class QPushButton;
class QToolButton;

// The bar above the archive and trash views: the view's symbol, name and
// number of listed conversations, then "Vider…" in the trash, the restore
// button of the selected conversation and the way back to the
// conversations.
class HistoryHeader : public QWidget {
    Q_OBJECT
public:
    explicit HistoryHeader(MainWindowHost &view, QWidget *parent = nullptr);

    QLabel *title() const { return m_title; }
    QLabel *count() const { return m_count; }
    QString symbol() const { return m_symbolName; }
    QPushButton *emptyButton() const { return m_empty; }
    QPushButton *restoreButton() const { return m_restore; }
    QToolButton *backButton() const { return m_back; }
    void refresh();

    // Restores or unarchives `id` as the current view does it.
    static void restore(MainWindowHost &view, const QUuid &id);

private:
    MainWindowHost &m_view;
    QLabel *m_symbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_count = nullptr;
    QString m_symbolName;
    QPushButton *m_empty = nullptr;
    QPushButton *m_restore = nullptr;
    QToolButton *m_back = nullptr;
};
