#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class CompanionBalloon;
class CompanionComposerInput;
class CompanionMessageText;
class CompanionThinkingDots;
struct CompanionMessage;
class QLabel;
class QVariantAnimation;
class QPushButton;
class QScrollArea;
class QShortcut;
class QStackedLayout;
class QTimer;
class QToolButton;
class QVBoxLayout;
class TavrelCompanion;

// The content of the dialogue balloon. It observes the controller and swaps
// between the compact layout (the latest reply and "Répondre") and the
// expanded one (the conversation, the composer and the engine menu); every
// control calls one of the controller's dialogue operations. Its own state
// is the entry and closing fades and what each layout last showed: a reply
// may stream hundreds of partials, so the rows are kept by message, only the
// streaming row is redrawn, at most once a frame, and the hidden layout is
// brought up to date only when it is shown.
class CompanionDialogueView : public QWidget {
    Q_OBJECT
public:
    explicit CompanionDialogueView(TavrelCompanion &companion, QWidget *parent = nullptr);
    ~CompanionDialogueView() override;

    bool entered() const { return m_entered; }
    bool closing() const { return m_closing; }
    bool animating() const;
    bool dark() const;
    // The balloon's scale about its bottom centre and its downward offset in
    // points while it enters or closes (1 and 0 at rest).
    double balloonScale() const;
    double balloonOffset() const;

    // What the compact layout shows: the thinking dots (empty text) or a text.
    QString compactText() const;
    bool showsThinking() const;

    CompanionComposerInput *composer() const { return m_composer; }

    // The balloon's card inside the view (the tail and shadow lie around it).
    QRectF card() const;
    // The tail's centre for the current edge and anchor, in view coordinates.
    QPointF tailCentre() const;

    // Where the balloon is drawn: the card and its tail.
    QRegion balloonRegion() const;

    // A link of a message: only http and https reach the browser.
    static void openLink(const QString &link);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class Row;
    class Motion;

    QWidget *makeCompact();
    QWidget *makeExpanded();
    void refresh();
    // Brings the layout in view up to date with the messages; the hidden
    // one waits until it is shown.
    void showMessages();
    void showCompactText();
    void syncMessages();
    QWidget *makeRow(const CompanionMessage &message, CompanionMessageText **text);
    void applyScheme();
    void fade(bool in);
    void applyRegion();

    TavrelCompanion &m_companion;
    bool m_entered = false;
    bool m_closing = false;
    bool m_wasShowing = true;
    CompanionBalloon *m_balloon = nullptr;
    QStackedLayout *m_layouts = nullptr;
    QWidget *m_compact = nullptr;
    QWidget *m_expanded = nullptr;

    // Compact layout
    QLabel *m_compactTitle = nullptr;
    CompanionThinkingDots *m_compactDots = nullptr;
    QLabel *m_compactLabel = nullptr;
    QPushButton *m_reply = nullptr;
    QPushButton *m_compactStop = nullptr;
    QShortcut *m_replyShortcut = nullptr;

    // Expanded layout
    QLabel *m_expandedTitle = nullptr;
    QToolButton *m_collapse = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_emptyList = nullptr;
    CompanionThinkingDots *m_listDots = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_composerFrame = nullptr;
    CompanionComposerInput *m_composer = nullptr;
    QToolButton *m_send = nullptr;
    QLabel *m_engineSymbol = nullptr;
    QToolButton *m_engineMenu = nullptr;
    QLabel *m_memoryMark = nullptr;
    QLabel *m_privacy = nullptr;
    QList<QToolButton *> m_closeButtons;
    QList<QLabel *> m_secondaryLabels;

    // One row per message with text, in the list's order.
    struct ShownMessage {
        QUuid id;
        QWidget *row = nullptr;
        CompanionMessageText *text = nullptr;
        QString shown; // the Markdown its text was made from
    };
    QList<ShownMessage> m_rows;
    std::optional<bool> m_rowsDark;   // the scheme the rows were made in
    std::optional<bool> m_schemeDark; // the scheme last applied
    // Partials arriving within one frame are shown together.
    QTimer *m_replyFrame = nullptr;
    QPointer<QVariantAnimation> m_fade;
    QPointer<Motion> m_motion;
};
