/*
 * Keeps the caller's callable, which must not be empty: unavailableReason() calls it unchecked.
 */
#include "Tavrel/companion/widgets/UnavailableDesktopPresence.h"

UnavailableDesktopPresence::UnavailableDesktopPresence(std::function<QString()> reason, QObject *parent)
    : DesktopPresence(parent), m_reason(std::move(reason))
{}
