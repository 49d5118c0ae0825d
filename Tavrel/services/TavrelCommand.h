#pragma once

#include <QString>

#include <functional>

// One entry of the command palette: what the row shows and what it runs.
struct TavrelCommand {
    QString id;     // unique within one list
    QString title;  // already in its final language
    QString symbol; // the design's symbol name ("plus.bubble", "brain"…)
    QString detail; // the second line, also searched; empty shows none
    bool enabled = true;
    std::function<void()> action;
};
