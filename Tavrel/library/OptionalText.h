#pragma once

#include <QExplicitlySharedDataPointer>
#include <QSharedData>
#include <QString>
#include <QStringView>

#include <optional>
#include <type_traits>
#include <utility>

// An optional text in one pointer, read like std::optional<QString>: a
// message carries several of them and most messages hold none, so an absent
// one costs 8 bytes instead of 32. A present text sits in a small shared
// block: copies of a record share it, and so do the equal texts a reader
// hands out through repeated(). The text is read-only; a new value is
// assigned whole.
class OptionalText {
public:
    OptionalText() noexcept = default;
    OptionalText(std::nullopt_t) noexcept {}
    OptionalText(QString text) : m_block(new Block(std::move(text))) {}
    OptionalText(const std::optional<QString> &text) : m_block(text ? new Block(*text) : nullptr) {}
    OptionalText(std::optional<QString> &&text) : m_block(text ? new Block(std::move(*text)) : nullptr) {}
    // Literals and views, as std::optional<QString> takes them.
    template <typename T>
    requires(std::is_convertible_v<T, QString> && !std::is_same_v<std::decay_t<T>, QString> &&
             !std::is_same_v<std::decay_t<T>, OptionalText> &&
             !std::is_same_v<std::decay_t<T>, std::optional<QString>> &&
             !std::is_same_v<std::decay_t<T>, std::nullopt_t>) OptionalText(T &&text)
        : OptionalText(QString(std::forward<T>(text)))
    {}

    // The same text as `text`, sharing the block of an equal text this
    // thread made through repeated() lately: for the short texts that recur
    // in message after message (engines, models, efforts).
    static OptionalText repeated(QString text);

    bool has_value() const noexcept { return bool(m_block); }
    explicit operator bool() const noexcept { return bool(m_block); }
    const QString &operator*() const noexcept { return m_block->text; }
    const QString *operator->() const noexcept { return &m_block->text; }
    const QString &value() const
    {
        if (!m_block)
            throw std::bad_optional_access();
        return m_block->text;
    }
    template <typename U> QString value_or(U &&fallback) const
    {
        return m_block ? m_block->text : QString(std::forward<U>(fallback));
    }
    void reset() noexcept { m_block.reset(); }
    const QString &emplace(QString text)
    {
        m_block = new Block(std::move(text));
        return m_block->text;
    }

    std::optional<QString> toOptional() const { return m_block ? std::optional<QString>(m_block->text) : std::nullopt; }
    operator std::optional<QString>() const { return toOptional(); }

    friend bool operator==(const OptionalText &a, const OptionalText &b) noexcept
    {
        if (a.m_block == b.m_block)
            return true;
        return a.m_block && b.m_block && a.m_block->text == b.m_block->text;
    }
    friend bool operator==(const OptionalText &a, std::nullopt_t) noexcept { return !a.m_block; }
    // Any text a QString compares with, as std::optional<QString> does.
    template <typename U>
    requires(!std::is_same_v<U, OptionalText> && !std::is_same_v<U, std::nullopt_t> &&
             !std::is_same_v<U, std::optional<QString>> &&
             (std::is_convertible_v<const U &, QString> || std::is_convertible_v<const U &, QStringView>)) friend bool
    operator==(const OptionalText &a, const U &b) noexcept
    {
        return a.m_block && a.m_block->text == b;
    }
    // Templates on the optional's own type, in both orders and for !=
    // too: std::optional's own templates would otherwise take an
    // OptionalText for a value and call two absent texts different.
    template <typename T>
    requires std::is_same_v<T, QString>
    friend bool operator==(const OptionalText &a, const std::optional<T> &b) noexcept
    {
        return a.m_block ? b && a.m_block->text == *b : !b;
    }
    template <typename T>
    requires std::is_same_v<T, QString>
    friend bool operator==(const std::optional<T> &b, const OptionalText &a) noexcept { return a == b; }
    template <typename T>
    requires std::is_same_v<T, QString>
    friend bool operator!=(const OptionalText &a, const std::optional<T> &b) noexcept { return !(a == b); }
    template <typename T>
    requires std::is_same_v<T, QString>
    friend bool operator!=(const std::optional<T> &b, const OptionalText &a) noexcept { return !(a == b); }

private:
    struct Block : QSharedData {
        explicit Block(QString text) : text(std::move(text)) {}
        const QString text;
    };

    QExplicitlySharedDataPointer<Block> m_block;
};
