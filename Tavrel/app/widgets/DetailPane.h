#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QHash>
#include <QWidget>

class MainView;
class QLabel;
class QPushButton;
class TavrelAttachmentStrip;

// The conversation pane, the detail column of the main window: from top to
// bottom the project bar or the history header, the attached documents
// outside the active view, the messages, the error and information banners,
// the local model's availability, the trashed-conversation notice, the
// approval banner and the composer. Which of them show follows the store;
// the pieces themselves come from MainViewParts.
class DetailPane : public QWidget {
    Q_OBJECT
public:
    enum class Slot {
        projectBar,
        historyHeader,
        attachments,
        messages,
        errorBanner,
        infoBanner,
        availabilityNotice,
        trashedNotice,
        approvalBanner,
        composer,
    };

    explicit DetailPane(MainView &view);

    // The container of a slot; hidden when its condition does not hold.
    QWidget *slotWidget(Slot slot) const { return m_slots.value(slot); }
    // The piece inside a slot; the trashed notice and the approval banner
    // have none until they first show.
    QWidget *piece(Slot slot) const { return m_pieces.value(slot); }
    bool isShown(Slot slot) const;
    // The notices' buttons, once the notices have shown.
    QPushButton *restoreButton() const { return m_restore; }
    QPushButton *runNowButton() const { return m_runNow; }

    // Applies the visibility rules to the store's current state.
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void place(Slot slot, QWidget *piece, QMargins padding = {});
    // Puts the piece of a slot placed without one.
    void fill(Slot slot, QWidget *piece);
    void drawCanvasForTheMessage();
    QWidget *trashedNotice();
    QWidget *approvalBanner();

    MainView &m_view;
    QHash<Slot, QWidget *> m_slots;
    QHash<Slot, QWidget *> m_pieces;
    TavrelAttachmentStrip *m_attachments = nullptr;
    QPushButton *m_restore = nullptr;
    QPushButton *m_runNow = nullptr;
    // Kept from the last change: the canvas is filled at every paint beneath
    // the pane's pieces.
    TavrelColorScheme m_scheme;
};
