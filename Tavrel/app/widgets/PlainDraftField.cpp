#include "Tavrel/app/widgets/PlainDraftField.h"

#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/library/Localization.h"

PlainDraftField::PlainDraftField(MainView &view) : m_view(view)
{
    setObjectName(QStringLiteral("composer"));
    setPlaceholderText(L("Écrivez votre message…"));
    setTabChangesFocus(true);
    setFixedHeight(84);
    setContentsMargins(0, 0, 0, 0);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        m_pushing = true;
        m_view.store().setDraft(toPlainText());
        m_pushing = false;
    });
    connect(&view.store(), &AssistantStore::composerChanged, this, &PlainDraftField::pull);
    pull();
}

void PlainDraftField::pull()
{
    if (m_pushing)
        return;
    const QString draft = m_view.store().draft();
    if (draft != toPlainText())
        setPlainText(draft);
}
