#pragma once

#include "Tavrel/usage/UsageModelTotal.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include <QList>

#include <functional>
#include <optional>

class EngineMark;
class QAbstractButton;
class QLabel;
class QProgressBar;
class QVBoxLayout;

// The models of the period with their calls and reported tokens, each bar
// the model's share of all calls; six rows until the user asks for all.
class UsageModelCard : public UsageCardFrame {
    Q_OBJECT
public:
    static constexpr int collapsedCount = 6;

    explicit UsageModelCard(QWidget *parent = nullptr);
    ~UsageModelCard() override;

    void setModels(const QList<UsageModelTotal> &models, qint64 calls, bool allModels,
                   const std::function<QString(std::optional<qint64>)> &number);
    // The shown names of the model and engine of a total.
    static QString modelLabel(const UsageModelTotal &total);
    static QString engineLabel(const QString &engine);

    int rowCount() const;
    // Makes rows ahead, kept out of the card until a list needs them: a
    // row's widgets and their fonts are the dearest part of showing a list.
    void prepareRows(int count);
    // Places `count` rows, unnamed, to lay the card out ahead at the height
    // a list will give it; the next setModels() names them.
    void placeRowsAhead(int count);
    QAbstractButton *toggle() const { return m_toggle; }

Q_SIGNALS:
    void allModelsRequested(bool all);

private:
    struct Row {
        QWidget *widget;
        EngineMark *mark;
        QLabel *name;
        QLabel *calls;
        QProgressBar *share;
        QLabel *engine;
        QLabel *tokens;
    };
    static Row makeRow();
    void placeRows(qsizetype count);
    void setFigures(const Row &row, const UsageModelTotal &total, double whole,
                    const std::function<QString(std::optional<qint64>)> &number);

    QVBoxLayout *m_column;
    QAbstractButton *m_toggle;
    bool m_all = false;
    // The rows shown, in order, each with the model it shows ("id\nname\n
    // engine"); rows no list needs now wait, parentless, in m_spare.
    QList<Row> m_rows;
    QStringList m_rowModels;
    QList<Row> m_spare;
};
