#include "Tavrel/usage/widgets/UsageModelCard.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Localization.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

UsageModelCard::UsageModelCard(QWidget *parent)
    : UsageCardFrame(18, 0.2, parent), m_column(new QVBoxLayout(this)),
      m_toggle(WindowText::linkButton(QString(), WindowText::Style::caption))
{
    setObjectName(QStringLiteral("modelCard"));
    m_column->setContentsMargins(20, 20, 20, 20);
    m_column->setSpacing(18);
    auto *header = new QHBoxLayout;
    header->addWidget(WindowText::label(L("Modèles utilisés"), WindowText::Style::headline));
    header->addStretch();
    m_toggle->setObjectName(QStringLiteral("allModelsButton"));
    header->addWidget(m_toggle);
    m_column->addLayout(header);
    connect(m_toggle, &QAbstractButton::clicked, this, [this] { Q_EMIT allModelsRequested(!m_all); });
}

QString UsageModelCard::modelLabel(const UsageModelTotal &total)
{
    // The local engine journals its model as "Apple"; here it is the local model.
    if (total.engine == QLatin1String("apple"))
        return L("Modèle local");
    return AIEngine::modelName(total.model);
}

QString UsageModelCard::engineLabel(const QString &engine)
{
    const std::optional<AIEngine> known = AIEngine::fromRawValue(engine);
    return known ? known->name() : engine;
}

int UsageModelCard::rowCount() const
{
    return int(m_rows.size());
}

void UsageModelCard::setModels(const QList<UsageModelTotal> &models, qint64 calls, bool allModels,
                               const std::function<QString(std::optional<qint64>)> &number)
{
    m_all = allModels;
    m_toggle->setVisible(models.size() > collapsedCount);
    m_toggle->setText(allModels ? L("Réduire") : L("Tout afficher"));
    const qsizetype shown = allModels ? models.size() : std::min<qsizetype>(models.size(), collapsedCount);
    const double whole = double(std::max<qint64>(1, calls));
    QStringList shownModels;
    for (qsizetype i = 0; i < shown; ++i)
        shownModels << models[i].id() + QLatin1Char('\n') + modelLabel(models[i]) + QLatin1Char('\n') +
                           engineLabel(models[i].engine);
    // A call of a model already listed changes figures only: making the
    // rows again would lay out and draw the whole card.
    if (shownModels == m_rowModels) {
        for (qsizetype i = 0; i < shown; ++i)
            setFigures(m_figures[i], models[i], whole, number);
        return;
    }
    qDeleteAll(m_rows);
    m_rows.clear();
    m_figures.clear();
    m_rowModels = shownModels;
    for (qsizetype i = 0; i < shown; ++i) {
        const UsageModelTotal &total = models[i];
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("modelRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(new EngineMark(total.engine, 24), 0, Qt::AlignTop);
        auto *column = new QVBoxLayout;
        column->setSpacing(7);
        auto *top = new QHBoxLayout;
        QLabel *name = WindowText::label(modelLabel(total), WindowText::Style::callout);
        name->setObjectName(QStringLiteral("modelName"));
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        name->setWordWrap(true);
        name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
        top->addWidget(name, 1);
        QLabel *count = WindowText::label(QString(), WindowText::Style::callout);
        count->setObjectName(QStringLiteral("modelCalls"));
        top->addWidget(count, 0, Qt::AlignTop);
        column->addLayout(top);
        auto *bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("modelShare"));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        bar->setRange(0, 1000);
        QPalette tinted = bar->palette();
        tinted.setColor(QPalette::Highlight, UsageColors::teal());
        bar->setPalette(tinted);
        column->addWidget(bar);
        auto *bottom = new QHBoxLayout;
        QLabel *engine = WindowText::label(engineLabel(total.engine), WindowText::Style::caption);
        engine->setObjectName(QStringLiteral("modelEngine"));
        WindowText::secondary(engine);
        bottom->addWidget(engine);
        bottom->addStretch();
        QLabel *tokens = WindowText::label(QString(), WindowText::Style::caption);
        tokens->setObjectName(QStringLiteral("modelTokens"));
        WindowText::secondary(tokens);
        bottom->addWidget(tokens);
        column->addLayout(bottom);
        line->addLayout(column, 1);
        m_column->addWidget(row);
        m_rows.append(row);
        m_figures.append(Figures{count, bar, tokens});
        setFigures(m_figures.last(), total, whole, number);
    }
}

void UsageModelCard::setFigures(const Figures &row, const UsageModelTotal &total, double whole,
                                const std::function<QString(std::optional<qint64>)> &number)
{
    const QString calls = L("%d appels", number(total.calls));
    row.calls->setText(calls);
    // Thousandths keep the bar exact for counts far beyond an int.
    row.share->setValue(int(std::lround(std::min(1.0, double(total.calls) / whole) * 1000)));
    const QString reported = number(total.tokens) + QLatin1Char(' ') + L("tokens rapportés");
    row.share->setToolTip(calls + QStringLiteral(" · ") + reported);
    row.tokens->setText(reported);
}
