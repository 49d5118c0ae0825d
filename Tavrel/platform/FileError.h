#pragma once

#include <QString>

#include <exception>

// A failure of the file system, carrying the system's own description
// (strerror text), which callers show unchanged.
class FileError : public std::exception {
public:
    explicit FileError(QString description) : m_description(std::move(description)), m_utf8(m_description.toUtf8()) {}
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};
