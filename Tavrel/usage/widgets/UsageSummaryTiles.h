#pragma once

#include <QList>
#include <QWidget>

class QGridLayout;
class UsageTileValue;

// The four summary tiles of the dashboard: one row of four from 596 points
// of width, two rows of two below.
class UsageSummaryTiles : public QWidget {
    Q_OBJECT
public:
    static constexpr int fourColumnWidth = 596;
    static constexpr int symbolSize = 18;
    // The tiles' symbols, in tile order.
    static QStringList symbols();
    // A figure's font at its full size, from the font it would inherit.
    static QFont valueFont(const QFont &base);

    explicit UsageSummaryTiles(QWidget *parent = nullptr);

    // Values in tile order: calls, tokens, median, models.
    void setValues(const QStringList &values);
    QStringList values() const;
    int columns() const { return m_columns; }
    // The pixel size a tile's figure is drawn at (27 down to 17), and
    // whether it still had to be cut.
    int shownPixelSize(qsizetype index) const;
    bool elided(qsizetype index) const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange(int columns);

    QGridLayout *m_grid;
    QList<QWidget *> m_tiles;
    QList<UsageTileValue *> m_values;
    int m_columns = 0;
};
