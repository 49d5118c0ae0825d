#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/updates/TavrelUpdateConfiguration.h"
#include "Tavrel/updates/TavrelUpdateManifest.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <QStringList>

// The checks the self-update trusts: the update-address rule, the signed
// feed and its manifest, and (for the downloaded package) its digest and
// contents. Stateless; any thread.
namespace TavrelUpdateSecurity {

// https only (exactly, in the typed text), a host, no user or password, no
// port but 443, no query, no fragment.
bool validURL(const QUrl &url);
bool validURL(const QString &text);

// The Debian name of the architecture this build runs on (amd64, arm64…).
QString debianArchitecture();

// The manifest of a correctly signed feed document when it describes a
// release newer than the running one; nothing when it is valid but not
// newer. Throws failure() for every refused check, DecodingError for an
// envelope or manifest that does not decode.
std::optional<TavrelUpdateManifest> parse(const QByteArray &document, const QByteArray &publicKey,
                                          const TavrelUpdateConfiguration &configuration, qint64 currentBuild,
                                          const QString &currentVersion = QStringLiteral("0.0.0"),
                                          const QString &architecture = debianArchitecture());

// Whether `signature` is the Ed25519 signature of `message` by `publicKey`
// (32 and 64 raw bytes; any other size does not hold).
bool signatureHolds(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey);

// Strict standard Base64: nothing unless re-encoding gives the text back
// (no line break, blank or missing padding).
std::optional<QByteArray> strictBase64(const QByteArray &text);

// The downloaded package (blocking: run off the interface thread).
// SHA-256 of a file's content as 64 lower-case hex digits, read in 1 MiB
// pieces; throws FileError or CancellationError.
QString hash(const QString &path, Cancellation::Token cancellation = {});
// Size, then (only when it matches) the digest, against the manifest.
void verifyDownload(const QString &path, const TavrelUpdateManifest &manifest, Cancellation::Token cancellation = {});
// The package is one the publisher built for this release: the whole
// archive decompresses, it holds /usr/bin/tavrel as a real file, and its
// control file names the package "tavrel" at "<version>-<build>" for the
// manifest's architecture. Unpacks into "VerifiedVolume" beside the package
// (0700, which must not exist yet) and removes it on every way out.
void verifyPublisher(const QString &path, const TavrelUpdateManifest &manifest, Cancellation::Token cancellation = {});
// Runs a tool with its output discarded; returns when it exits with 0.
// Past `deadline` (45 s) or on cancellation the tool's group gets SIGTERM,
// 0.1 s, then SIGKILL; a deadline or a failed exit throws failure(),
// cancellation throws CancellationError (unless ignored).
void checkProcess(const QString &program, const QStringList &arguments, bool ignoreCancellation = false,
                  Cancellation::Token cancellation = {}, std::chrono::milliseconds deadline = std::chrono::seconds(45));
// The program that unpacks Debian packages; tests may point elsewhere.
QString dpkgDeb();

// The one error of every refused check: "La mise à jour n’a pas pu être
// authentifiée. Aucun fichier ne sera ouvert."
[[noreturn]] void refuse();
QString failureText();

} // namespace TavrelUpdateSecurity
