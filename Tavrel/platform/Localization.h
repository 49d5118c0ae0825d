#pragma once

#include <QList>
#include <QLocale>
#include <QString>

#include <initializer_list>
#include <type_traits>

// One argument of L(): a text, an integer or a floating-point number.
class LArg {
public:
    enum class Kind { text, integer, real };

    LArg(const QString &text) : m_kind(Kind::text), m_text(text) {}
    LArg(QStringView text) : m_kind(Kind::text), m_text(text.toString()) {}
    LArg(const char *utf8) : m_kind(Kind::text), m_text(QString::fromUtf8(utf8)) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    LArg(T value) : m_kind(Kind::integer), m_integer(static_cast<long long>(value))
    {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    LArg(T value) : m_kind(Kind::real), m_real(static_cast<double>(value))
    {}

    Kind kind() const { return m_kind; }
    const QString &text() const { return m_text; }
    long long integer() const { return m_integer; }
    double real() const { return m_real; }

private:
    Kind m_kind;
    QString m_text;
    long long m_integer = 0;
    double m_real = 0;
};

namespace Localization {

// Looks `key` up in the table of the current interface language. With no
// arguments the text is returned as it stands; otherwise it is formatted by
// format(). A translation whose placeholders differ from the key's is not
// trusted: the French key is used instead.
QString translate(const QString &key, const QList<LArg> &arguments);
QString translate(const QString &key, const QList<LArg> &arguments, const QString &language);

// Our own printf-style formatter: "%@", "%d" (and the "l", "ll", "z", "u",
// "i" variants), "%f" with an optional precision ("%.1f"), "%%", each also
// with a position ("%2$@"). Numbers use the locale's decimal separator and no
// grouping. Never reads past the arguments: a missing one formats as nothing.
QString format(const QString &pattern, const QList<LArg> &arguments, const QLocale &locale);

// The placeholder kinds of a pattern by position, e.g. "@d" or "f@";
// used to tell whether a translation fits its key.
QString signature(const QString &pattern);

} // namespace Localization

// The localisation function: the French text is the key.
inline QString L(const char *key)
{
    return Localization::translate(QString::fromUtf8(key), {});
}
inline QString L(const QString &key)
{
    return Localization::translate(key, {});
}
template <typename... Args> QString L(const char *key, const Args &...arguments)
{
    return Localization::translate(QString::fromUtf8(key), QList<LArg>{LArg(arguments)...});
}
template <typename... Args> QString L(const QString &key, const Args &...arguments)
{
    return Localization::translate(key, QList<LArg>{LArg(arguments)...});
}
