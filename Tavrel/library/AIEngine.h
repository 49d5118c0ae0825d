#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <optional>

// The accent colour of an engine, drawn by the views; primary is the
// ordinary text colour of the current appearance.
enum class EngineColor { primary, green, orange, blue, cyan };

// The six engines. Records, preferences and requests carry an engine as its
// identifier string; code converts with fromRawValue() where it needs this type.
class AIEngine {
public:
    enum Case { localModel, codex, gpt, claude, gemini, deepseek };

    constexpr AIEngine(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    // The engine whose identifier equals `raw` exactly; nothing otherwise.
    static std::optional<AIEngine> fromRawValue(QStringView raw);
    // The six engines in preference order, localModel first.
    static const std::array<AIEngine, 6> &allCases();
    // Display name of a model identifier; unknown identifiers come back unchanged.
    static QString modelName(const QString &model);

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString name() const;
    // A freedesktop icon name; the views keep bundled fallbacks.
    QString symbol() const;
    EngineColor color() const;
    QString defaultModel() const;
    QStringList models() const;
    QUrl keyURL() const;
    QUrl privacyURL() const;

private:
    Case m_case;
};

inline size_t qHash(AIEngine engine, size_t seed = 0)
{
    return qHash(engine.rawValue(), seed);
}

Q_DECLARE_METATYPE(AIEngine)
