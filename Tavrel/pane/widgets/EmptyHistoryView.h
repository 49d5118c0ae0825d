#pragma once

#include <QWidget>

class AssistantStore;
class QLabel;

// The empty state of the archive and trash views: the view's symbol over
// "La corbeille est vide." or "Aucune conversation archivée.".
class EmptyHistoryView : public QWidget {
    Q_OBJECT
public:
    explicit EmptyHistoryView(AssistantStore &store, QWidget *parent = nullptr);

    QLabel *text() const { return m_text; }
    QString symbol() const { return m_symbol; }
    void refresh();

private:
    AssistantStore &m_store;
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QString m_symbol;
};
