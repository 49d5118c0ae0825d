#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <optional>

// Points every XDG folder (data, config, cache, runtime) and HOME at a fresh
// temporary folder for the life of the object, and makes the process-wide
// preferences follow. Restores the previous environment when destroyed.
class TempXdg {
public:
    TempXdg();
    ~TempXdg();
    TempXdg(const TempXdg &) = delete;
    TempXdg &operator=(const TempXdg &) = delete;

    QString root() const { return m_dir.path(); }
    QString dataHome() const { return m_dir.path() + QStringLiteral("/data"); }
    QString configHome() const { return m_dir.path() + QStringLiteral("/config"); }
    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    // The application's data folder ("Zefra" in the data home); not created.
    QString dataFolder() const { return dataHome() + QStringLiteral("/Zefra"); }

private:
    QTemporaryDir m_dir;
    std::map<QByteArray, std::optional<QByteArray>> m_saved;
};
