// Built as a part of its own (ProgramParts::speech): Qt TextToSpeech is
// loaded at the first reading aloud rather than at every launch.
#include "Tavrel/platform/parts/QtSpeaker.h"

#include "Tavrel/platform/SpeechPart.h"

#include <QLocale>
#include <QTextToSpeech>
#include <QVoice>

#include <optional>

QtSpeaker::QtSpeaker(QObject *parent) : QObject(parent) {}

QtSpeaker::~QtSpeaker()
{
    if (m_engine)
        m_engine->stop(QTextToSpeech::BoundaryHint::Immediate);
}

QTextToSpeech *QtSpeaker::engine()
{
    if (!m_engine) {
        m_engine = new QTextToSpeech(this);
        connect(m_engine, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
            if (state == QTextToSpeech::Ready || state == QTextToSpeech::Error)
                m_speaking = false;
        });
    }
    return m_engine;
}

void QtSpeaker::stop()
{
    m_speaking = false;
    if (m_engine)
        m_engine->stop(QTextToSpeech::BoundaryHint::Immediate);
}

void QtSpeaker::speak(const QString &text, const QString &language, double rate)
{
    QTextToSpeech *speech = engine();
    if (speech->state() == QTextToSpeech::Error)
        return;
    const QLocale wanted(language);
    // Keep the default voice when the service has none for this language;
    // prefer the same region when the service offers it.
    std::optional<QLocale> chosen;
    const QList<QLocale> locales = speech->availableLocales();
    for (const QLocale &locale : locales) {
        if (locale.language() != wanted.language())
            continue;
        if (!chosen || locale.territory() == wanted.territory())
            chosen = locale;
    }
    if (chosen)
        speech->setLocale(*chosen);
    speech->setRate(qBound(-1.0, rate, 1.0));
    m_speaking = true;
    speech->say(text);
}

extern "C" Q_DECL_EXPORT Speaker *tavrel_speech_speaker()
{
    return new QtSpeaker;
}
