#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

// The badge of an engine: its symbol in the engine's colour at 0.72 of a
// square, with nothing behind it. A text that is no engine identifier (the
// callers pass "orchestrator") gives the orchestrator mark. Stateless: it
// draws from its two inputs only and touches no store or keychain.
class EngineMark : public QWidget {
    Q_OBJECT
public:
    static constexpr double defaultSize = 18;

    explicit EngineMark(QString engine, double size = defaultSize, QWidget *parent = nullptr);

    QString engine() const { return m_engine; }
    double markSize() const { return m_size; }
    void setEngine(QString engine);

    // What the badge draws for an engine text.
    static QString symbolFor(const QString &engine);
    static QColor colorFor(const QString &engine, const QPalette &palette);
    // The engine's display name, or "Orchestrateur" in the interface language.
    static QString labelFor(const QString &engine);
    // The drawn symbol's edge: 0.72 of the badge.
    static double symbolSize(double size) { return size * 0.72; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void describe();

    QString m_engine;
    double m_size;
};

// The product's brand mark as the main window shows it: the logo in a square
// of `size` with 4 points of padding left and right and 3 above and below.
class ZefraIdentity : public QWidget {
    Q_OBJECT
public:
    static constexpr double defaultSize = 26;

    explicit ZefraIdentity(double size = defaultSize, QWidget *parent = nullptr);
    double markSize() const { return m_size; }
    QSize sizeHint() const override;

private:
    double m_size;
};
