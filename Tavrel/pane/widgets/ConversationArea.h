#pragma once

#include "Tavrel/pane/widgets/PaneCanvas.h"

class EmptyHistoryView;
class MainWindowHost;
class MessageColumnView;
class QStackedLayout;
class WelcomeView;

// The middle of the conversation pane over its canvas: the selected
// conversation's messages, or, when it has none, the welcome screen in the
// active view and the empty-history state in the archive and trash views.
class ConversationArea : public PaneCanvasWidget {
    Q_OBJECT
public:
    explicit ConversationArea(MainWindowHost &view, QWidget *parent = nullptr);

    MessageColumnView *column() const { return m_column; }
    WelcomeView *welcome() const { return m_welcome; }
    // Made the first time the archive or the trash shows empty.
    EmptyHistoryView *emptyHistory() const { return m_empty; }
    // The page shown now.
    QWidget *current() const;

    void refresh();

private:
    MainWindowHost &m_view;
    QStackedLayout *m_pages = nullptr;
    MessageColumnView *m_column = nullptr;
    WelcomeView *m_welcome = nullptr;
    EmptyHistoryView *m_empty = nullptr;
};
