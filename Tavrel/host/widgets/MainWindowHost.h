#pragma once

class AssistantStore;

// What the views placed in the main window ask of it: the store they follow,
// the secondary windows they open, the settings sections they jump to. The
// main window's content implements it, so those views need not know it.
class MainWindowHost {
public:
    // The secondary windows the main window presents, by the content view's
    // type name, which is also the window's identifier.
    enum class Sheet {
        projectSheet,
        codexSheet,
        pasteSheet,
        projectEdit,
        projectImport,
        agentsSheet,
        scheduleSheet,
        archiveSheet
    };

    virtual AssistantStore &store() const = 0;
    virtual void present(Sheet sheet) = 0;
    // The settings window on its connections or actions section.
    virtual void showConnections() = 0;
    virtual void showComputerActions() = 0;
    // Asks to confirm emptying the trash of what it holds now.
    virtual void requestEmptyTrash() = 0;
    virtual void focusComposer() = 0;
    // The welcome screen's breathing, on unless the desktop asks for less motion.
    virtual bool breathe() const = 0;

protected:
    ~MainWindowHost() = default;
};
