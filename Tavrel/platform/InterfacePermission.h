#pragma once

#include "Tavrel/platform/Localization.h"

#include <QString>

// Whether one of the interface-control services (reading other
// applications, synthetic input, screen capture) can work in this session,
// and, when it cannot, why: kept as the French key and put in the interface
// language when read, so a state kept across a language change speaks the
// new language. The sentence is what the actions fail with and what the
// settings rows show.
struct InterfacePermission {
    bool allowed = false;
    QString reasonKey; // empty when allowed

    QString reason() const { return reasonKey.isEmpty() ? QString() : L(reasonKey); }

    static InterfacePermission granted() { return {true, {}}; }
    static InterfacePermission refused(const char *why) { return {false, QString::fromUtf8(why)}; }
    static InterfacePermission refused(QString why) { return {false, std::move(why)}; }
};
