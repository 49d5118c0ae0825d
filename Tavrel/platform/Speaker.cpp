#include "Tavrel/platform/Speaker.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ProgramParts.h"
#include "Tavrel/platform/SpeechPart.h"

#include <QDebug>

namespace {

struct Speech {
    decltype(&::tavrel_speech_speaker) speaker;
};

const LazyLibrary::Functions<Speech> speechFunctions(
    ProgramParts::speech,
    [](LazyLibrary &library, Speech &functions) {
        functions.speaker = TAVREL_LAZY_FUNCTION(library, tavrel_speech_speaker);
    },
    LazyLibrary::Origin::Program);

// Stands in when the speech part cannot be opened: reading aloud then does
// nothing, and says why where the program's messages go.
class SilentSpeaker : public Speaker {
public:
    bool isSpeaking() const override { return false; }
    void stop() override {}
    void speak(const QString &, const QString &, double) override
    {
        qWarning().noquote() << L("La lecture à voix haute n’est pas disponible : %@", speechFunctions.error());
    }
};

} // namespace

std::shared_ptr<Speaker> Speaker::system()
{
    if (const Speech *speech = speechFunctions.get())
        return std::shared_ptr<Speaker>(speech->speaker());
    return std::make_shared<SilentSpeaker>();
}
