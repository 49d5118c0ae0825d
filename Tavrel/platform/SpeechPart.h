#pragma once

class Speaker;

// The function of the speech part (ProgramParts::speech): a new speaker
// through Qt TextToSpeech, owned by the caller. A C name, found by name.
extern "C" Speaker *tavrel_speech_speaker();
