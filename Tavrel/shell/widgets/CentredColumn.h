#pragma once

class QVBoxLayout;
class QWidget;

// A column of fixed width, centred across the page and held at its top,
// with the usual page margins; returns the column's layout (its parent
// widget is the column).
namespace CentredColumn {

QVBoxLayout *install(QWidget *page, int width);

} // namespace CentredColumn
