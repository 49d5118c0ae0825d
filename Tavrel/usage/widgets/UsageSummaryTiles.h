#pragma once

#include <QList>
#include <QWidget>

class QGridLayout;
class QLabel;

// The four summary tiles of the dashboard: one row of four from 596 points
// of width, two rows of two below.
class UsageSummaryTiles : public QWidget {
    Q_OBJECT
public:
    static constexpr int fourColumnWidth = 596;

    explicit UsageSummaryTiles(QWidget *parent = nullptr);

    // Values in tile order: calls, tokens, median, models.
    void setValues(const QStringList &values);
    QStringList values() const;
    int columns() const { return m_columns; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange(int columns);

    QGridLayout *m_grid;
    QList<QWidget *> m_tiles;
    QList<QLabel *> m_values;
    int m_columns = 0;
};
