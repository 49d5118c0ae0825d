#pragma once

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/platform/PackageInstaller.h"

#include <QStringList>

#include <optional>

// Test double: records every package handed over and fails with the given
// sentence when one is set.
class RecordingPackageInstaller : public PackageInstaller {
public:
    QCoro::Task<void> install(QString path, Cancellation::Token cancellation) override
    {
        cancellation.throwIfCancelled();
        m_paths.append(path);
        if (m_failure)
            throw BridgeError(*m_failure);
        co_return;
    }

    void failWith(std::optional<QString> sentence) { m_failure = std::move(sentence); }
    const QStringList &paths() const { return m_paths; }

private:
    QStringList m_paths;
    std::optional<QString> m_failure;
};
