#pragma once

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>

class AssistantStore;
class QComboBox;
class QVBoxLayout;
class UsagePlaceholder;

// What the providers' own accounts say: the Codex quota and credits, the
// DeepSeek balance and the organisation usage reports of OpenAI, Anthropic
// and Google, one card per connected engine. It fetches nothing itself; it
// asks the stores and draws what they publish.
class ExternalAccountStatisticsView : public QWidget {
    Q_OBJECT
public:
    explicit ExternalAccountStatisticsView(AssistantStore *store, QWidget *parent = nullptr);
    ~ExternalAccountStatisticsView() override;

    int days() const { return m_days; }
    void setDays(int days);
    // The connected engines with a card, on-device excluded, in engine order.
    QList<AIEngine> active() const;
    // "Actualiser": a task of its own, forced, that outlives the page.
    void refresh(bool force);
    static QCoro::Task<void> refreshAsync(QPointer<AssistantStore> store, int days, bool force,
                                          Cancellation::Token token = {});

    QWidget *card(AIEngine engine) const { return m_cards.value(engine.rawValue()); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Card;

    void startPageRefresh();
    void syncCards();
    void updateCard(AIEngine engine);
    QWidget *buildCard(AIEngine engine);

    QPointer<AssistantStore> m_store;
    int m_days = 30;
    QComboBox *m_period;
    UsagePlaceholder *m_placeholder;
    QVBoxLayout *m_cardColumn;
    QHash<QString, QWidget *> m_cards;
    std::unique_ptr<Cancellation> m_pageTask;
};
