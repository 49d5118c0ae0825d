#pragma once

#include <QWidget>

// The frameless window that holds the character. It never takes the
// keyboard focus nor becomes the main window; its creator sets the rest
// (staying above, every workspace, no taskbar entry).
class CompanionPetPanel : public QWidget {
    Q_OBJECT
public:
    explicit CompanionPetPanel(QWidget *parent = nullptr);

    bool canBecomeKey() const { return false; }
    bool canBecomeMain() const { return false; }
};
