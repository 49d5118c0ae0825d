#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QStaticText>
#include <QTimer>
#include <QWidget>

class MainWindowHost;
class QToolButton;
class QWindow;

// The empty state of the active view: the logo in a softly breathing halo,
// the greeting, and three chips that start a question, start an idea or
// open the new-project window.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(MainWindowHost &view, QWidget *parent = nullptr);

    // The chips, left to right.
    QList<QToolButton *> chips() const { return m_chips; }
    // Where the breathing stands, 0 (at rest) to 1.
    qreal breath() const { return m_breath; }
    // Whether the breathing runs: only while it can be seen.
    bool breathing() const { return m_breathTimer.isActive(); }
    // The part of the view the breathing repaints: the halo's square.
    QRect breathRect() const;

    // What a chip does, by its title in the interface language.
    static void choose(MainWindowHost &view, const QString &title);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QToolButton *chip(const QString &title, const QString &symbol);
    void followMotion();
    // Whether the window shows the view: shown, not minimised, exposed.
    bool onScreen() const;
    void watchWindow();
    void advanceBreath();

    MainWindowHost &m_view;
    QWidget *m_logo = nullptr;
    QList<QToolButton *> m_chips;
    QTimer m_breathTimer;
    QElapsedTimer m_breathClock;
    int m_breathStep = 0;
    qreal m_breath = 0;
    bool m_hiddenBySystem = false;
    // The halo at full strength, drawn once for where its centre falls
    // within a device pixel.
    QImage m_halo;
    QPointF m_haloCentre;
    QPointer<QWidget> m_watchedWindow;
    QPointer<QWindow> m_watchedHandle;
};

// The greeting: one line of plain text, centred. It lies under the halo's
// edge and is drawn again at every breath, so its text is laid out once
// and then only drawn, in the same pixels as the label's own drawing.
class WelcomeGreeting : public QLabel {
    Q_OBJECT
public:
    explicit WelcomeGreeting(const QString &text, QWidget *parent = nullptr);

    // How many times its text was laid out.
    int layouts() const { return m_layouts; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStaticText m_text;
    QFont m_font;
    qreal m_lineHeight = 0;
    int m_layouts = 0;
};
