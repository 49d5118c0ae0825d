#pragma once

#include <QPlainTextEdit>

class MainView;

// The composer's text, two-way with the store's draft.
class PlainDraftField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit PlainDraftField(MainView &view);

private:
    void pull();

    MainView &m_view;
    bool m_pushing = false;
};
