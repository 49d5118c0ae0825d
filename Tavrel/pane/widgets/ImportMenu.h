#pragma once

#include <QToolButton>

class MainWindowHost;

// The "Importer" button at the foot of the sidebar: Codex conversations and
// projects, an export archive and pasted text open their windows; a text
// file is imported at once after the file dialog. There is no import of a
// Siri window on this desktop. Off while the selected conversation answers
// or an import runs.
class ImportMenu : public QToolButton {
    Q_OBJECT
public:
    explicit ImportMenu(MainWindowHost &view, QWidget *parent = nullptr);

    void refresh();

private:
    MainWindowHost &m_view;
};
