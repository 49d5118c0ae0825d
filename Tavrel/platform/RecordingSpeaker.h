#pragma once

#include "Tavrel/platform/Speaker.h"

#include <QList>

// Test double: records every utterance and stop, and stays "speaking" until
// stopped or finish() is called.
class RecordingSpeaker : public Speaker {
public:
    struct Utterance {
        QString text;
        QString language;
        double rate = 0;
    };

    bool isSpeaking() const override { return m_speaking; }
    void stop() override
    {
        ++m_stops;
        m_speaking = false;
    }
    void speak(const QString &text, const QString &language, double rate) override
    {
        m_utterances.append(Utterance{text, language, rate});
        m_speaking = true;
    }
    // The utterance ends by itself.
    void finish() { m_speaking = false; }

    const QList<Utterance> &utterances() const { return m_utterances; }
    int stops() const { return m_stops; }

private:
    QList<Utterance> m_utterances;
    bool m_speaking = false;
    int m_stops = 0;
};
