#pragma once

#include "Tavrel/home/HomeHub.h"

// The hub before the user has set up any home action: nothing to list and
// nothing that a name can designate.
class UnconfiguredHomeHub : public HomeHub {
public:
    QCoro::Task<QString> status() override;
    QCoro::Task<QString> perform(QString name, Approval approve) override;
};
