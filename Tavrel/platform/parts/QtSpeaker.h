#pragma once

#include "Tavrel/platform/Speaker.h"

#include <QObject>
#include <QPointer>

class QTextToSpeech;

// Speech through Qt TextToSpeech, which speaks to speech-dispatcher on Linux.
// The engine is opened on the first utterance, so a store that never reads
// aloud never starts the speech service.
class QtSpeaker : public QObject, public Speaker {
    Q_OBJECT
public:
    explicit QtSpeaker(QObject *parent = nullptr);
    ~QtSpeaker() override;

    bool isSpeaking() const override { return m_speaking; }
    void stop() override;
    void speak(const QString &text, const QString &language, double rate) override;

private:
    QTextToSpeech *engine();

    QPointer<QTextToSpeech> m_engine;
    // Our own flag: the engine reports "speaking" only once the service has
    // begun, and a second press before that must still stop the reading.
    bool m_speaking = false;
};
