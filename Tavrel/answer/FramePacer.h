#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// Hands a streamed answer's text to the window at most once per frame.
// Each snapshot carries the whole text, so the ones in between can be
// skipped without losing anything; applying every one lays the answer out
// again per token and leaves the window behind a fast server. Only what was
// added since the last text applied is kept: holding the stream's own text
// would make it copy the whole text at its next piece. Lives on the
// interface thread.
class FramePacer : public QObject {
    Q_OBJECT
public:
    // `replaced`: `text` is the whole text, which did not grow from the
    // last one (else `text` is what was appended to it).
    using Apply = std::function<void(const QString &text, bool replaced)>;
    static constexpr std::chrono::milliseconds frame{16};

    explicit FramePacer(Apply apply, QObject *parent = nullptr);

    // The latest whole text: applied now when a frame has passed since the
    // last one, else at the next frame.
    void offer(const QString &text);
    // Applies the text still waiting, if any, now.
    void flush();

private:
    Apply m_apply;
    QString m_pending;
    bool m_hasPending = false;
    bool m_replaced = false;
    qsizetype m_offered = 0;
    QElapsedTimer m_sinceApplied;
    QTimer m_timer;
};
