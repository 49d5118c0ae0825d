#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

// Scripts for the fake codex program's app server: the model list it
// answers with.
namespace CodexModelListing {

// One model of the list, with its reasoning efforts and, when any, its
// service tiers.
QJsonObject option(const QString &model, const QString &displayName, bool hidden, bool isDefault,
                   const QStringList &efforts, const QStringList &tiers);

// A single page holding `options`.
QJsonObject listing(const QJsonArray &options);

// The list request answered with an error.
QJsonObject failingListing();

} // namespace CodexModelListing
