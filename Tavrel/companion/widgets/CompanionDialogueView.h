#pragma once

#include <QPointer>
#include <QWidget>

class CompanionBalloon;
class CompanionComposerInput;
class CompanionThinkingDots;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QShortcut;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;
class TavrelCompanion;

// The content of the dialogue balloon. It observes the controller and swaps
// between the compact layout (the latest reply and "Répondre") and the
// expanded one (the conversation, the composer and the engine menu); every
// control calls one of the controller's dialogue operations. Its own state
// is the entry and closing fades.
class CompanionDialogueView : public QWidget {
    Q_OBJECT
public:
    explicit CompanionDialogueView(TavrelCompanion &companion, QWidget *parent = nullptr);
    ~CompanionDialogueView() override;

    bool entered() const { return m_entered; }
    bool closing() const { return m_closing; }
    bool animating() const;
    bool dark() const;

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

    // Markdown without HTML, as the message list shows it.
    static QString messageHtml(const QString &markdown, const QColor &link);
    // A link of a message: only http and https reach the browser.
    static void openLink(const QString &link);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class Row;

    QWidget *makeCompact();
    QWidget *makeExpanded();
    void refresh();
    void rebuildMessages();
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

    QString m_shownMessages; // what the list was built from
    QPointer<QPropertyAnimation> m_fade;
};
