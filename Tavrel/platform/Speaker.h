#pragma once

#include <QString>

#include <memory>

// Reads a text aloud. One speaker holds one utterance at a time, so that the
// same action can start and stop reading. Main thread only.
class Speaker {
public:
    virtual ~Speaker() = default;

    virtual bool isSpeaking() const = 0;
    // Stops at once, not at the end of a word.
    virtual void stop() = 0;
    // Starts reading `text` in the voice of `language` (a BCP 47 code such
    // as "fr" or "en-GB"; the default voice when the system has none for it)
    // at `rate`, from -1 (slowest) through 0 (normal) to 1 (fastest).
    // Returns at once; speech goes on in the background.
    virtual void speak(const QString &text, const QString &language, double rate) = 0;

    // The desktop's speech service (speech-dispatcher through Qt).
    static std::shared_ptr<Speaker> system();
};
