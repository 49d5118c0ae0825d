#pragma once

#include <QByteArray>

// A small Flate-compressed PDF whose every page draws the same line of text
// again and again from one shared content stream: a few kilobytes that give
// a reader hundreds of thousands of characters.
namespace RepeatedLinePdf {

// About 80 characters a line.
QByteArray bytes(int pages, int linesPerPage);

} // namespace RepeatedLinePdf
