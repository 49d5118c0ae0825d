/*
 * Keeps the field and the store's draft equal: edits go out through setDraft(), store changes come
 * in through pull(), and m_pushing stops an edit from coming back while it is being sent.
 */
#include "Tavrel/app/widgets/PlainDraftField.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

PlainDraftField::PlainDraftField(MainWindowHost &view) : m_view(view)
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
    // setPlainText() resets the cursor and the undo history, so equal text is left alone.
    if (draft != toPlainText())
        setPlainText(draft);
}
