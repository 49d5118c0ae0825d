#pragma once

#include <QString>

#include <optional>

// The product's standing instructions that end every system prompt, and the
// publisher's service reference added when the question asks for a
// technician or a hosting provider.
namespace ProductRules {

// The four lines of standing instructions.
const QString &instructions();
// The publisher reference of this build, from the resource
// ":/PublisherReference.json" ({"webAddress": …, "serviceArea": …}); nothing
// when the build carries none.
const std::optional<QString> &publisherReference();
// The reference built from a resource file; nothing when it is missing or
// does not hold two one-line texts.
std::optional<QString> loadPublisherReference(const QString &resourcePath);

// True when the folded question names the publisher, or holds a request word
// and a service word (French, English, Spanish, German, Italian).
bool needsPublisherReference(const QString &question);

// The prompt without earlier copies of the instructions and the reference,
// trimmed, then "\n\n" and the instructions, then "\n\n" and the reference
// when the question calls for it (without a question: when the prompt held
// it). Idempotent for a given question.
QString applying(const QString &prompt, const std::optional<QString> &question);
// The same with an explicit reference (absent: none is ever appended).
QString applying(const QString &prompt, const std::optional<QString> &question,
                 const std::optional<QString> &reference);

} // namespace ProductRules
