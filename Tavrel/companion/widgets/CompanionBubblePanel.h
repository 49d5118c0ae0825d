#pragma once

#include <QWidget>

// The frameless window of the dialogue balloon: it takes the keyboard focus
// (its text input receives keystrokes) but never becomes the main window.
class CompanionBubblePanel : public QWidget {
    Q_OBJECT
public:
    explicit CompanionBubblePanel(QWidget *parent = nullptr);

    bool canBecomeKey() const { return true; }
    bool canBecomeMain() const { return false; }
};
