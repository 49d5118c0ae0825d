#pragma once

class QHBoxLayout;
class QPushButton;
class QWidget;

// The row at the foot of an item's editor: "Supprimer" in red on the left,
// "Annuler" and the default, prominent "Enregistrer" on the right. The caller
// adds `row` to its layout and connects the buttons.
struct EditorButtons {
    explicit EditorButtons(QWidget *parent);

    QHBoxLayout *row = nullptr;
    QPushButton *remove = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *save = nullptr;
};
