#include "Tavrel/usage/widgets/UsageModelCard.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Localization.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A flat track and its filled share, as a desktop's thin linear progress
// bar looks: the style's shaded and outlined groove and fill cost twenty
// times as much to draw, more than anything else in the card.
class ShareBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF track(rect());
        const qreal radius = track.height() / 2;
        QColor groove = palette().color(QPalette::WindowText);
        groove.setAlphaF(0.12);
        painter.setBrush(groove);
        painter.drawRoundedRect(track, radius, radius);
        const double span = double(maximum()) - minimum();
        const double share = span > 0 ? std::clamp((double(value()) - minimum()) / span, 0.0, 1.0) : 0.0;
        if (share <= 0)
            return;
        const QRectF filled(track.topLeft(), QSizeF(track.width() * share, track.height()));
        const qreal corner = std::min(radius, filled.width() / 2);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(filled, corner, corner);
    }
};

} // namespace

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
    // Its place is kept while hidden: a seventh model showing it would move
    // every row, and the whole card would be drawn again.
    QSizePolicy kept = m_toggle->sizePolicy();
    kept.setRetainSizeWhenHidden(true);
    m_toggle->setSizePolicy(kept);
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

UsageModelCard::~UsageModelCard()
{
    for (const Row &row : std::as_const(m_spare))
        delete row.widget;
}

int UsageModelCard::rowCount() const
{
    return int(m_rows.size());
}

UsageModelCard::Row UsageModelCard::makeRow()
{
    Row made{};
    made.widget = new QWidget;
    made.widget->setObjectName(QStringLiteral("modelRow"));
    auto *line = new QHBoxLayout(made.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    made.mark = new EngineMark(QString(), 24);
    line->addWidget(made.mark, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(7);
    auto *top = new QHBoxLayout;
    made.name = WindowText::label(QString(), WindowText::Style::callout);
    made.name->setObjectName(QStringLiteral("modelName"));
    made.name->setFont(WindowText::font(WindowText::Style::callout, QFont::Medium));
    made.name->setWordWrap(true);
    made.name->setMaximumHeight(made.name->fontMetrics().lineSpacing() * 2 + 2);
    top->addWidget(made.name, 1);
    made.calls = WindowText::label(QString(), WindowText::Style::callout);
    made.calls->setObjectName(QStringLiteral("modelCalls"));
    top->addWidget(made.calls, 0, Qt::AlignTop);
    column->addLayout(top);
    made.share = new ShareBar;
    made.share->setObjectName(QStringLiteral("modelShare"));
    made.share->setTextVisible(false);
    made.share->setFixedHeight(6);
    made.share->setRange(0, 1000);
    QPalette tinted = made.share->palette();
    tinted.setColor(QPalette::Highlight, UsageColors::teal());
    made.share->setPalette(tinted);
    column->addWidget(made.share);
    auto *bottom = new QHBoxLayout;
    made.engine = WindowText::label(QString(), WindowText::Style::caption);
    made.engine->setObjectName(QStringLiteral("modelEngine"));
    WindowText::secondary(made.engine);
    bottom->addWidget(made.engine);
    bottom->addStretch();
    made.tokens = WindowText::label(QString(), WindowText::Style::caption);
    made.tokens->setObjectName(QStringLiteral("modelTokens"));
    WindowText::secondary(made.tokens);
    bottom->addWidget(made.tokens);
    column->addLayout(bottom);
    line->addLayout(column, 1);
    return made;
}

void UsageModelCard::prepareRows(int count)
{
    while (m_rows.size() + m_spare.size() < count) {
        Row row = makeRow();
        // Polished and measured here, so that its fonts are loaded too.
        row.widget->ensurePolished();
        row.widget->sizeHint();
        m_spare.append(row);
    }
}

void UsageModelCard::placeRows(qsizetype count)
{
    while (m_rows.size() > count) {
        Row row = m_rows.takeLast();
        m_column->removeWidget(row.widget);
        row.widget->setParent(nullptr);
        m_spare.append(row);
    }
    while (m_rows.size() < count) {
        Row row = m_spare.isEmpty() ? makeRow() : m_spare.takeLast();
        m_column->addWidget(row.widget);
        // Left hidden by its time out of the card.
        row.widget->show();
        m_rows.append(row);
    }
    m_rowModels.resize(count);
}

void UsageModelCard::placeRowsAhead(int count)
{
    placeRows(count);
    // Their models are named when a list comes.
    m_rowModels.fill(QString());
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
    // Other models keep the rows there are, with new names: making rows
    // again would lay out and draw the whole card with new widgets.
    placeRows(shown);
    for (qsizetype i = 0; i < shown; ++i) {
        const UsageModelTotal &total = models[i];
        if (m_rowModels[i] != shownModels[i]) {
            const Row &row = m_rows[i];
            row.mark->setEngine(total.engine);
            row.name->setText(modelLabel(total));
            row.engine->setText(engineLabel(total.engine));
            m_rowModels[i] = shownModels[i];
        }
        setFigures(m_rows[i], total, whole, number);
    }
}

void UsageModelCard::setFigures(const Row &row, const UsageModelTotal &total, double whole,
                                const std::function<QString(std::optional<qint64>)> &number)
{
    const QString calls = L("%d appels", number(total.calls));
    row.calls->setText(calls);
    // Thousandths keep the bar exact for counts far beyond an int.
    const int share = int(std::lround(std::min(1.0, double(total.calls) / whole) * 1000));
    if (row.share->value() != share) {
        // A progress bar's new value draws it at once, and with it all of
        // the window waiting to be drawn: it is drawn with the rest instead.
        row.share->setUpdatesEnabled(false);
        row.share->setValue(share);
        row.share->setUpdatesEnabled(true);
    }
    const QString reported = number(total.tokens) + QLatin1Char(' ') + L("tokens rapportés");
    row.share->setToolTip(calls + QStringLiteral(" · ") + reported);
    row.tokens->setText(reported);
}
