#pragma once

class Preferences;

// The on-device model's content guardrails: the user's "permissive" choice
// counts only once it belongs to the current guardrail scheme.
namespace LocalModelOptions {

// True only when "localModelGuardrailsVersion" is at least 1 and "permissive" is true.
bool sensitiveTransformations(const Preferences &preferences);
bool sensitiveTransformations();

// The one-time step that starts the current scheme: while the marker is
// below 1, "permissive" is reset to false and the marker set to 1. Run before
// anything reads the choice (store construction, scheduler start).
void applyGuardrailMarker(Preferences &preferences);

} // namespace LocalModelOptions
