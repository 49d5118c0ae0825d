#pragma once

#include "TavrelWidgets/WidgetFamily.h"
#include "TavrelWidgets/ZefraTimelineEntry.h"

#include <QWidget>

class QLabel;
class FittedLabel;
class SevenDayChart;

// The activity widget: today's calls and reported tokens and, in the medium
// and large sizes, the calls of the last seven days. The whole widget opens
// the statistics.
class ZefraActivityContent : public QWidget {
    Q_OBJECT
public:
    ZefraActivityContent(ZefraTimelineEntry entry, WidgetFamily family, QWidget *parent = nullptr);

    QString language() const;
    // What the views show, for tests and the accessibility tree.
    QString callsText() const;
    QString tokensText() const;
    int callsPixelSize() const;
    const SevenDayChart *chart() const { return m_chart; }
    const QLabel *invitation() const { return m_invitation; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QWidget *summary();
    QWidget *chartColumn();

    ZefraTimelineEntry m_entry;
    WidgetFamily m_family;
    QLabel *m_calls = nullptr;
    FittedLabel *m_tokens = nullptr;
    SevenDayChart *m_chart = nullptr;
    QLabel *m_invitation = nullptr;
};
