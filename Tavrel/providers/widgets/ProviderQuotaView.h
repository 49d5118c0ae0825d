#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QUrl>
#include <QWidget>

class QAbstractButton;
class QVBoxLayout;

// What the provider metrics know of one hosted engine: the rate limits and
// token counts of its last answer, the DeepSeek balance, the console link,
// the balance refresh (DeepSeek) and the credits block. Redrawn whenever the
// metrics change.
class ProviderQuotaView : public QWidget {
    Q_OBJECT
public:
    explicit ProviderQuotaView(AIEngine provider, QWidget *parent = nullptr);

    AIEngine provider() const { return m_provider; }
    // The provider's usage page on its console.
    static QString switchAddress(AIEngine provider);
    static QUrl console(AIEngine provider);
    // The title of a rate kind ("requests", "tokens", "input-tokens", …).
    static QString label(const QString &kind);

    QAbstractButton *refreshButton() const { return m_refresh; }

private:
    void rebuild();

    AIEngine m_provider;
    QVBoxLayout *m_record;
    QAbstractButton *m_refresh = nullptr;
    QWidget *m_balanceError = nullptr;
};
