#pragma once

#include <QWidget>

#include <functional>

class CompanionTextInput;

// The composer of the dialogue balloon: a text field kept in step with a
// bound text both ways (at most 4,000 characters reach the binding), with
// the send and close actions, 32 to 80 points high as its text grows.
class CompanionComposerInput : public QWidget {
    Q_OBJECT
public:
    static constexpr int textLimit = 4000;
    static constexpr int minimumHeight = 32;
    static constexpr int maximumHeight = 80;
    static constexpr int minimumWidth = 80;

    struct Binding {
        std::function<QString()> get;
        std::function<void(const QString &)> set;
    };
    using Action = std::function<void()>;

    CompanionComposerInput(Binding text, Action submit, Action close, QWidget *parent = nullptr);

    // Brings the field up to date with the bound text (the binding changed).
    void update();
    // Follows the balloon's colour scheme.
    void setDark(bool dark);

    CompanionTextInput *textInput() const { return m_input; }
    // The height the text asks for at `width`, within 32 and 80.
    int heightFor(int width) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    void textChanged();

    Binding m_text;
    CompanionTextInput *m_input = nullptr;
    bool m_updating = false;
};
