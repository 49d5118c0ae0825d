#pragma once

#include <QVariantAnimation>
#include <QWidget>

class MainView;
class QToolButton;

// The empty state of the active view: the logo in a softly breathing halo,
// the greeting, and three chips that start a question, start an idea or
// open the new-project window.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(MainView &view, QWidget *parent = nullptr);

    // The chips, left to right.
    QList<QToolButton *> chips() const { return m_chips; }
    // Where the breathing stands, 0 (at rest) to 1.
    qreal breath() const { return m_breath; }
    bool breathing() const { return m_animation.state() == QAbstractAnimation::Running; }

    // What a chip does, by its title in the interface language.
    static void choose(MainView &view, const QString &title);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QToolButton *chip(const QString &title, const QString &symbol);
    void followMotion();

    MainView &m_view;
    QWidget *m_logo = nullptr;
    QList<QToolButton *> m_chips;
    QVariantAnimation m_animation;
    qreal m_breath = 0;
};
