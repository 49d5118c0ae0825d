/*
 * Decides whether a redirect may be followed: the target must pass validURL() and its lower-cased
 * host must equal the stored one exactly.
 */
#include "Tavrel/updates/TavrelUpdateRedirects.h"

#include "Tavrel/updates/TavrelUpdateSecurity.h"

TavrelUpdateRedirects::TavrelUpdateRedirects(QString host, QObject *parent) : QObject(parent), m_host(std::move(host))
{}

bool TavrelUpdateRedirects::allows(const QUrl &target) const
{
    if (target.isEmpty() || !TavrelUpdateSecurity::validURL(target))
        return false;
    const QString host = target.host();
    return !host.isEmpty() && host.toLower() == m_host;
}
