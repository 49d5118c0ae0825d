#include "Tavrel/engines/widgets/EditorButtons.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"

#include <QHBoxLayout>
#include <QPushButton>

EditorButtons::EditorButtons(QWidget *parent) : row(new QHBoxLayout)
{
    remove = new QPushButton(L("Supprimer"), parent);
    remove->setObjectName(QStringLiteral("deleteButton"));
    // Through the style sheet, as a palette would not hold under the
    // window surface's own style sheet.
    WindowText::tint(remove, QColor(0xd7, 0x3a, 0x31));
    row->addWidget(remove);
    row->addStretch(1);
    cancel = new QPushButton(L("Annuler"), parent);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    row->addWidget(cancel);
    save = new QPushButton(L("Enregistrer"), parent);
    save->setObjectName(QStringLiteral("saveButton"));
    save->setDefault(true);
    WindowText::prominent(save);
    row->addWidget(save);
}
