#pragma once

class QVBoxLayout;
class QWidget;

// The frame of a settings-like page: the page holds a frameless scroll area
// that scrolls only vertically and lets the window's background show, and
// the returned column is the scrolled content's layout.
namespace ScrollingPage {

QVBoxLayout *install(QWidget *page);

} // namespace ScrollingPage
