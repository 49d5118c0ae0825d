#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// The redirect rule of an update transfer: a hop is followed only when it
// stays an update address on the host first asked for (compared with the
// hop's host lower-cased, so a host typed in capitals never redirects).
class TavrelUpdateRedirects : public QObject {
    Q_OBJECT
public:
    explicit TavrelUpdateRedirects(QString host, QObject *parent = nullptr);

    const QString &host() const { return m_host; }
    bool allows(const QUrl &target) const;

private:
    const QString m_host;
};
