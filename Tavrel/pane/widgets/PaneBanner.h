#pragma once

#include <QColor>
#include <QWidget>

class AssistantStore;
class QLabel;
class QToolButton;

// One line of the store's error or information text, with its symbol and a
// close button; everything in the banner's colour. The text is shown as it
// is, never read as markup. Closing either banner clears both texts.
class PaneBanner : public QWidget {
    Q_OBJECT
public:
    enum class Kind { error, info };

    PaneBanner(AssistantStore &store, Kind kind, QWidget *parent = nullptr);

    QLabel *text() const { return m_text; }
    // Drawn for the first text to show: a banner without one stays hidden.
    QLabel *symbolLabel() const { return m_icon; }
    QToolButton *closeButton() const { return m_close; }
    QString symbol() const;
    QColor color() const;
    void refresh();

private:
    AssistantStore &m_store;
    Kind m_kind;
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QToolButton *m_close = nullptr;
};
