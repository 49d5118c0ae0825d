#pragma once

#include "Tavrel/engines/QuotaSnapshot.h"
#include "Tavrel/library/AIEngine.h"

#include <QUrl>
#include <QWidget>

#include <optional>

// What is known of a hosted provider's extra credits: nothing beyond DeepSeek's
// balance (shown by the quota view), so a sentence and the billing page.
class ProviderCreditsView : public QWidget {
    Q_OBJECT
public:
    explicit ProviderCreditsView(AIEngine provider, QWidget *parent = nullptr);

    // The provider's billing page (DeepSeek: its top-up page).
    static QUrl billing(AIEngine provider);
};

// The Codex account's extra credits and quota resets from the last quota
// snapshot, and the page where they are bought.
class CodexCreditsView : public QWidget {
    Q_OBJECT
public:
    explicit CodexCreditsView(const std::optional<QuotaSnapshot> &snapshot, QWidget *parent = nullptr);

    static QUrl usagePage();
};
