#pragma once

#include "Tavrel/usage/UsageCalendar.h"
#include "Tavrel/usage/UsageDashboard.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageEventList.h"
#include "Tavrel/usage/UsageGrouping.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class UsageActivityCard;
class UsageModelCard;
class UsagePlaceholder;
class UsageSummaryTiles;

// The statistics of the usage journal for a period and a service: four
// summary tiles, the activity chart, the models used and how to read the
// figures. It keeps its own choices (period, service, grouping, measure,
// selection, all models) when given new events.
class UsageDashboardView : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumWidth = 1100;
    // The symbol of the notices in the chart's place, and the explanation's
    // symbol at its size.
    static QString chartSymbol() { return QStringLiteral("tavrel-chart-bar"); }
    static QString explanationSymbol() { return QStringLiteral("help-about"); }
    static constexpr int explanationSymbolSize = 16;

    explicit UsageDashboardView(UsageEventList events = {}, std::optional<QString> error = std::nullopt,
                                QWidget *parent = nullptr);

    // A view made in steps, so that opening it takes short turns: the
    // scrolling frame at once, the rest a part per buildNext(). Asking for
    // a part makes the parts not made yet.
    struct Staged {};
    explicit UsageDashboardView(Staged, QWidget *parent = nullptr);
    // Makes the next part; false once every part is made.
    bool buildNext();
    bool isBuilt() const { return m_built; }

    // While hidden, lays the page out at `geometry` as it will show with
    // `count` (none yet: a list of models as long as the card shows): the
    // turn that shows it then lays out only what the figures changed.
    struct Count;
    void layOutAhead(const QRect &geometry, const Count *count);

    // What the page shows of a period's summary, each a pass over its
    // events: taken where the summary is made.
    struct Figures {
        qint64 calls = 0;
        qint64 failures = 0;
        qint64 complete = 0;
        std::optional<qint64> tokens;
        std::optional<double> median;
        UsageGrouping grouping = UsageGrouping::day;
        QList<ActivityBucket> buckets; // merged by `grouping`
        static Figures of(const UsageDashboard &summary, UsageGrouping grouping, const UsageCalendar &calendar);
    };
    // A count of the events for the choices of the view when it was asked
    // for: asked on the interface thread, run on any, shown by showCount().
    struct Count {
        int period = 7;
        QString provider;
        UsageGrouping grouping = UsageGrouping::day;
        double now = 0;
        UsageCalendar calendar;
        UsageDashboard summary;
        Figures figures;
        QStringList engines;
        // How many of the first events are in date order (the journal
        // knows), and the engines of the first `enginesFrom` when the view
        // already holds them: the count then reads only the rest.
        qsizetype sorted = 0;
        qsizetype enginesFrom = 0;
        QStringList knownEngines;
        void run(const UsageEventList &events);
    };
    Count countRequest() const;
    // Shows a count run over the events the view's source then held, as
    // eventsReplaced() would; when the choices changed since, counts again.
    void showCount(Count count, std::optional<QString> error);
    // Whether `count` was asked for the choices the view has now.
    bool isCurrent(const Count &count) const;
    // Counting again (other choices, a new day) is asked of `counter`, which
    // answers with showCount(); the figures stay as they are meanwhile.
    void setCounter(std::function<void()> counter);

    void setContent(UsageEventList events, std::optional<QString> error);
    // The events are read from `source` from now on, whenever counted
    // again; it must outlive the view.
    void setEventSource(std::function<const UsageEventList &()> source);
    // The source's events were replaced: counts them all again.
    void eventsReplaced(std::optional<QString> error);
    // Events that came after those given (with a source: that it now ends
    // with): counted on their own while the day and the filters stay, as
    // counting them all again would.
    void appendEvents(const QList<UsageEvent> &added, std::optional<QString> error);

    int period() const { return m_period; }
    void setPeriod(int days);
    QString provider() const { return m_provider; }
    void setProvider(const QString &provider);
    UsageGrouping grouping() const { return m_grouping; }
    void setGrouping(UsageGrouping grouping);
    QString metric() const { return m_metric; }
    void setMetric(const QString &metric);
    std::optional<double> selectedDate() const { return m_selectedDate; }
    void setSelectedDate(std::optional<double> date);
    bool allModels() const { return m_allModels; }
    void setAllModels(bool all);

    const UsageDashboard &summary() const { return m_summary; }
    // The engines of every event, whatever the period, in identifier order.
    QStringList engines() const;
    // A count in the interface language's format, "—" when absent.
    static QString number(std::optional<qint64> value);

    UsageActivityCard *activityCard();
    UsageModelCard *modelCard();
    UsageSummaryTiles *tiles();
    QScrollArea *scrollArea() const { return m_scroll; }

    void setClockForTesting(std::function<double()> clock, UsageCalendar calendar);

private:
    const UsageEventList &events() const { return m_source ? m_source() : m_events; }
    // The engines of `events` from `from` on together with `seen`, sorted.
    static QStringList enginesOf(const UsageEventList &events, qsizetype from = 0, QStringList seen = {});
    void collectEngines();
    void buildFrame();
    void buildTop();
    void buildPlaceholder();
    void buildChart();
    void buildModels();
    void recompute();
    void showSummary();
    // m_summary's figures with the buckets of the current grouping.
    Figures figures() const;
    void refreshFilters();
    void refreshSection(qint64 calls);
    void refreshActivity();
    void refreshModels(qint64 calls);

    UsageEventList m_events;
    std::function<const UsageEventList &()> m_source;
    std::function<void()> m_counter;
    QStringList m_engines; // of m_events, sorted
    std::optional<QString> m_error;
    int m_period = 7;
    QString m_provider = QStringLiteral("all");
    UsageGrouping m_grouping = UsageGrouping::day;
    QString m_metric = QStringLiteral("tokens");
    std::optional<double> m_selectedDate;
    bool m_allModels = false;
    UsageDashboard m_summary;
    // m_summary's figures when a count brought them with it.
    std::optional<Figures> m_figures;
    std::optional<qint64> m_tokens;
    std::function<double()> m_clock;
    UsageCalendar m_calendar;

    bool m_staged = false;
    bool m_counted = false;
    bool m_built = false;
    int m_builtParts = 0;
    QVBoxLayout *m_column = nullptr;
    QScrollArea *m_scroll = nullptr;
    QComboBox *m_periodPicker = nullptr;
    QComboBox *m_servicePicker = nullptr;
    UsageSummaryTiles *m_tiles = nullptr;
    UsagePlaceholder *m_placeholder = nullptr;
    UsageActivityCard *m_activity = nullptr;
    UsageModelCard *m_models = nullptr;
    QWidget *m_explanation = nullptr;
    QLabel *m_complete = nullptr;
    QLabel *m_failures = nullptr;
    QLabel *m_previous = nullptr;
    QLabel *m_errorLine = nullptr;
};
