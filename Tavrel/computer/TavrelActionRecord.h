#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// One entry of the action journal. Holds no content: only a short target
// (a file name, a web host, an application name).
struct TavrelActionRecord {
    QUuid id = QUuid::createUuid();
    double started = 0;
    std::optional<double> finished;
    QString action;
    QString provider;
    QString target;
    QString authorization = QStringLiteral("none");
    QString status = QStringLiteral("running");
    // A command that ran to its end and whose leftover processes were ended
    // (status "interrupted"): how many.
    std::optional<int> endedProcesses;

    // The action's history title, or the stored text when it names no action.
    QString title() const;
    QString statusTitle() const;
    QString authorizationTitle() const;

    // Every key but "finished" required; "id" read in either case.
    static TavrelActionRecord fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const TavrelActionRecord &) const = default;
};
