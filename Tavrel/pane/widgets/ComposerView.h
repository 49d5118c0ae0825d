#pragma once

#include <QWidget>
#include <QUuid>

#include <optional>

class ComposerModelControls;
class ComposerTextEdit;
class MainWindowHost;
class PaneSpinner;
class QHBoxLayout;
class QLabel;
class QToolButton;
class TavrelAttachmentStrip;

// The input bar at the foot of the active view: the attached documents, the
// answer's progress line, the computer-actions button, the memory menu, the
// capsule with the attach button, the text field and the send/stop button,
// the model controls and the status line (connection, engine, Codex quota,
// progress or the last answer's duration). It keeps no state: everything is
// read from the store, and each control calls one store operation.
class ComposerView : public QWidget {
    Q_OBJECT
public:
    explicit ComposerView(MainWindowHost &view, QWidget *parent = nullptr);

    ComposerTextEdit *field() const { return m_field; }
    QToolButton *sendButton() const { return m_send; }
    QToolButton *attachButton() const { return m_attach; }
    QToolButton *computerActionsButton() const { return m_computerActions; }
    QToolButton *memoryButton() const { return m_memory; }
    QLabel *activityLabel() const { return m_activity; }
    QLabel *engineLabel() const { return m_engine; }
    QLabel *connectionDot() const { return m_dot; }
    QLabel *durationLabel() const { return m_duration; }
    PaneSpinner *progress() const { return m_progress; }
    TavrelAttachmentStrip *attachments() const { return m_attachments; }
    ComposerModelControls *modelControls() const { return m_models; }
    // The Codex quota texts shown now, in order.
    QList<QLabel *> quotaLabels() const;
    // The symbol the send button shows: "arrow.up" or "stop.fill".
    QString sendSymbol() const;
    bool connected() const { return m_connected; }

    void refresh();

private:
    QWidget *capsule();
    QWidget *statusLine();
    void placeProgressOrDuration(bool progress, bool durationShown);
    void pushDraft();
    void pullDraft();
    void sendOrStop();
    void refreshQuota();

    MainWindowHost &m_view;
    TavrelAttachmentStrip *m_attachments = nullptr;
    // The conversation selected when the last dropped files began to be read.
    std::optional<QUuid> m_attachTarget;
    QLabel *m_activity = nullptr;
    QToolButton *m_computerActions = nullptr;
    QToolButton *m_memory = nullptr;
    QToolButton *m_attach = nullptr;
    ComposerTextEdit *m_field = nullptr;
    QToolButton *m_send = nullptr;
    ComposerModelControls *m_models = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_engine = nullptr;
    QHBoxLayout *m_quotaRow = nullptr;
    QLabel *m_duration = nullptr;
    PaneSpinner *m_progress = nullptr;
    QWidget *m_trailing = nullptr;
    QStringList m_memoryShown;
    QString m_quotaShown;
    bool m_connected = false;
    qreal m_dotRatio = 0;
    bool m_pushing = false;
};
