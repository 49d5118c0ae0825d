#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class TavrelPrivacy;
class TavrelSurface;

// The lock page laid over one window's surface while the privacy lock is
// locked. The content underneath keeps its size but is hidden: it takes no
// click or key, its shortcuts do nothing and it leaves the accessibility
// tree. A main window's tool bars are hidden with it.
class TavrelPrivacyShield : public QWidget {
    Q_OBJECT
public:
    TavrelPrivacyShield(TavrelSurface &surface, TavrelPrivacy &privacy);

    // Installs the shield on every surface built from now on, and the title
    // masking of TavrelPrivacyWindows; once, at start-up.
    static void install();
    // The shield of the surface `widget` lies in, if any.
    static TavrelPrivacyShield *of(const QWidget *widget);

    // The lock page's pieces; none before the first lock.
    QPushButton *unlockButton() const { return m_unlock; }
    QLabel *errorLabel() const { return m_error; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildPage();
    void follow();
    void showState();
    void hideContent(bool hidden);
    void probeWindow();

    TavrelSurface &m_surface;
    TavrelPrivacy &m_privacy;
    QPushButton *m_unlock = nullptr;
    QLabel *m_error = nullptr;
    QPointer<QWidget> m_hiddenContent;
    QList<QPointer<QWidget>> m_hiddenBars;
};

// The lock's side of the windows: while locked, every window's title reads
// "Tavrel" (the first real title kept for the unlock), and locking takes the
// focus away and dismisses open dialogs and the modal window.
namespace TavrelPrivacyWindows {

void install(TavrelPrivacy &privacy);
// Masks `window`'s title while locked; nothing otherwise.
void protect(QWidget *window);
// The title `window` gets back at the unlock (its own when not masked).
QString keptTitle(const QWidget *window);

} // namespace TavrelPrivacyWindows
