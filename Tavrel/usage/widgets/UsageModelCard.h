#pragma once

#include "Tavrel/usage/UsageModelTotal.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include <QList>

#include <functional>
#include <optional>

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

    void setModels(const QList<UsageModelTotal> &models, qint64 calls, bool allModels,
                   const std::function<QString(std::optional<qint64>)> &number);
    // The shown names of the model and engine of a total.
    static QString modelLabel(const UsageModelTotal &total);
    static QString engineLabel(const QString &engine);

    int rowCount() const;
    QAbstractButton *toggle() const { return m_toggle; }

Q_SIGNALS:
    void allModelsRequested(bool all);

private:
    // What changes in a row while its model stays.
    struct Figures {
        QLabel *calls;
        QProgressBar *share;
        QLabel *tokens;
    };
    void setFigures(const Figures &row, const UsageModelTotal &total, double whole,
                    const std::function<QString(std::optional<qint64>)> &number);

    QVBoxLayout *m_column;
    QAbstractButton *m_toggle;
    bool m_all = false;
    QList<QWidget *> m_rows;
    // By row: the model shown with its names, and its figures.
    QStringList m_rowModels;
    QList<Figures> m_figures;
};
