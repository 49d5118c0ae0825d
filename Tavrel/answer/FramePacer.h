#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

// Hands a streamed answer's text to the window at most once per frame. Each
// snapshot carries the whole text, so the ones in between can be skipped
// without losing anything; applying every one lays the answer out again per
// token and leaves the window behind a fast server. Lives on the interface
// thread.
class FramePacer : public QObject {
    Q_OBJECT
public:
    using Apply = std::function<void(const QString &text)>;
    static constexpr std::chrono::milliseconds frame{16};

    explicit FramePacer(Apply apply, QObject *parent = nullptr);

    // The latest text: applied now when a frame has passed since the last
    // one, else at the next frame.
    void offer(const QString &text);
    // Applies the text still waiting, if any, now.
    void flush();

private:
    Apply m_apply;
    std::optional<QString> m_pending;
    QElapsedTimer m_sinceApplied;
    QTimer m_timer;
};
