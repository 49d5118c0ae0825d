#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// A record document that does not have the expected form. The description
// names the key that failed ("conversations[3].messages[0].role").
class DecodingError : public std::exception {
public:
    explicit DecodingError(QString description) : m_description(std::move(description)), m_utf8(m_description.toUtf8())
    {}
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};
