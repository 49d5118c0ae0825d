#pragma once

#include <QObject>

class QMenu;

// An item of the desktop's tray (the menu bar's status area): an icon with
// no title or tooltip whose menu opens on a click. Removed when deleted.
// Main thread only.
class StatusItem : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Replaces the item's menu; the item owns it.
    virtual void setMenu(QMenu *menu) = 0;
    virtual QMenu *menu() const = 0;
};
