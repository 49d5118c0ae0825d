#pragma once

#include <QWidget>

#include <functional>

class MainWindowHost;

// The pieces the conversation pane and the sidebar place, each built by a
// factory so the conversation pane's own views can take their places. Every
// piece follows the store by itself; the pane only decides which slot is
// shown. The defaults, built by the application, are plain: the messages as
// read-only plain text, the draft as a text field, banners as a line of text.
//
// The composer piece must take the keyboard focus through setFocus() (give
// it a focus proxy when the text field is inside it): the window focuses it
// after Ctrl+N, a widget link "new", a click on a conversation and when it
// comes on screen.
struct MainViewParts {
    using Factory = std::function<QWidget *(MainWindowHost &view)>;

    static MainViewParts &shared();
    // The plain defaults again (tests).
    void reset();

    Factory projectBar;         // above the messages in the active view
    Factory historyHeader;      // the same place in the archive and trash views
    Factory messageList;        // the selected conversation's messages, or the welcome
                                // or empty state
    Factory errorBanner;        // the store's errorMessage
    Factory infoBanner;         // the store's infoMessage
    Factory availabilityNotice; // the local model's availability text
    Factory composer;           // writes the draft and sends it
    Factory importMenu;         // at the foot of the sidebar

private:
    MainViewParts();
};
