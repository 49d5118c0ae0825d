#pragma once

#include <QObject>

// Counts the changes of the interface language, so every managed window can
// rebuild its content in the new language. Only the language change itself
// advances it.
class WindowLocale : public QObject {
    Q_OBJECT
public:
    static WindowLocale &shared();

    int revision() const { return m_revision; }
    // Called by the store when the interface language changed.
    void advance();

Q_SIGNALS:
    void revisionChanged(int revision);

private:
    WindowLocale() = default;
    int m_revision = 0;
};
