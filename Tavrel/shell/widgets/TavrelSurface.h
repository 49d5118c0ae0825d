#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QVBoxLayout;

// The root of every window's content: paints the canvas of the current
// scheme behind it, gives its top-level window the palette's window colour,
// and draws light-scheme group boxes as flat cards. It follows the
// appearance at once, whoever changes it.
class TavrelSurface : public QWidget {
    Q_OBJECT
public:
    // When the card rules (a style sheet) reach the surface. Under a style
    // sheet every widget of the window is styled through it, which a window
    // without group boxes need not pay for: its rules then come with the
    // first group box polished inside it.
    enum class Cards { fromStart, withTheFirst };

    explicit TavrelSurface(QWidget *parent = nullptr, Cards cards = Cards::fromStart);

    // Replaces the content; the previous one is deleted once control returns
    // to the event loop.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }
    TavrelColorScheme scheme() const { return m_scheme; }

    // Root behaviours other subsystems add to every surface (the touch
    // layout, the privacy shield), run in the order added for each new
    // surface once it is built.
    using RootDecorator = std::function<void(TavrelSurface &)>;
    static void addRootDecorator(RootDecorator decorator);

    // The group-box rules of a scheme (empty in dark: the style's own boxes).
    static QString groupBoxStyleSheet(TavrelColorScheme scheme);

    // A group box being polished by the application's style: a surface
    // around it still without its card rules takes them now and the box is
    // polished again under them. True when that was done.
    static bool bringCardRules(QWidget *groupBox);

Q_SIGNALS:
    // setContent() put a new content in place.
    void contentChanged(QWidget *content);

protected:
    bool event(QEvent *event) override;

private:
    void applyAppearance();
    void applyBackdrop();
    bool wantsCardRules() const;

    QVBoxLayout *m_layout = nullptr;
    QPointer<QWidget> m_content;
    TavrelColorScheme m_scheme = TavrelColorScheme::light;
    Cards m_cards = Cards::fromStart;
    bool m_cardSeen = false;
};

// The surface around some content, as windows build it.
TavrelSurface *tavrelSurface(QWidget *content, QWidget *parent = nullptr);
