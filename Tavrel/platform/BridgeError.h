#pragma once

#include <QString>

#include <exception>

// The application-wide failure: one finished, localised sentence for the user,
// which is also its description. Built with the result of L(...).
class BridgeError : public std::exception {
public:
    explicit BridgeError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const QString &description() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};
