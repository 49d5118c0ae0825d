#pragma once

#include <QApplication>
#include <QEvent>
#include <QList>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QRegion>
#include <QStringList>
#include <QStyleHints>
#include <QTest>

// What a focused field's caret repaints as it blinks: every paint event of
// the field's window while the caret turns on and off, with the widget and
// the area it covered. The field is focused in its active window.
class CaretBlinks : public QObject {
public:
    struct Paint {
        QString widget;
        QRect bounds;
        qint64 pixels = 0;
    };

    explicit CaretBlinks(QPlainTextEdit *field)
        : m_field(field), m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
    {
        // A quick blink, so that waiting for a few takes little time.
        QGuiApplication::styleHints()->setCursorFlashTime(200);
        QWidget *window = field->window();
        QApplication::setActiveWindow(window);
        field->setFocus(Qt::OtherFocusReason);
        qApp->installEventFilter(this);
    }
    ~CaretBlinks() override
    {
        qApp->removeEventFilter(this);
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }

    bool focused() const { return m_field->hasFocus(); }

    // The paints of the next `count` blinks, once those of the showing and
    // focusing are over (the first blink after the focus is left out).
    QList<Paint> next(int count)
    {
        if (!waitForBlinks(1))
            return {};
        m_paints.clear();
        if (!waitForBlinks(count))
            return {};
        return m_paints;
    }

    // The paint that covered the most pixels, as a readable line.
    static QString widest(const QList<Paint> &paints)
    {
        const Paint *most = nullptr;
        for (const Paint &paint : paints) {
            if (!most || paint.pixels > most->pixels)
                most = &paint;
        }
        if (!most)
            return QStringLiteral("nothing painted");
        return QStringLiteral("%1 %2 pixels at %3,%4 %5x%6")
            .arg(most->widget)
            .arg(most->pixels)
            .arg(most->bounds.x())
            .arg(most->bounds.y())
            .arg(most->bounds.width())
            .arg(most->bounds.height());
    }

    static qint64 largest(const QList<Paint> &paints)
    {
        qint64 most = 0;
        for (const Paint &paint : paints)
            most = qMax(most, paint.pixels);
        return most;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (widget->window() != m_field->window())
            return false;
        const QRegion &region = static_cast<QPaintEvent *>(event)->region();
        qint64 pixels = 0;
        for (const QRect &rect : region)
            pixels += qint64(rect.width()) * rect.height();
        const QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                            : widget->objectName();
        m_paints.append(Paint{name, region.boundingRect(), pixels});
        if (widget == m_field->viewport())
            ++m_blinks;
        return false;
    }

private:
    bool waitForBlinks(int count)
    {
        const int until = m_blinks + count;
        return QTest::qWaitFor([this, until] { return m_blinks >= until; }, 10'000);
    }

    QPlainTextEdit *m_field;
    int m_flashTime;
    QList<Paint> m_paints;
    int m_blinks = 0;
};
