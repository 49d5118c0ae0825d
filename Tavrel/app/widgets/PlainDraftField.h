#pragma once

#include <QPlainTextEdit>

class MainWindowHost;

// The composer's text, two-way with the store's draft.
class PlainDraftField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit PlainDraftField(MainWindowHost &view);

private:
    void pull();

    MainWindowHost &m_view;
    bool m_pushing = false;
};
