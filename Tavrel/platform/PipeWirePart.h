#pragma once

#include <QImage>
#include <QString>

#include <cstdint>

// The functions of the PipeWire part (ProgramParts::pipewire), by which the
// program reads a frame of a screen-cast stream without linking PipeWire at
// launch. C names, so that they are found by name; C++ types, as both sides
// are built together against the same Qt.
enum class PipeWireFrameOutcome { frame, unreachable, ended, timedOut, cancelled };

extern "C" {
// Reads one whole frame of the video node `node` through the PipeWire remote
// `remoteFd` (taken: it is closed), blocking the calling thread until a frame
// came, the stream failed, `timeoutMs` passed or `cancelFd` became readable.
// The frame is an opaque RGB32 image; `detail` says what failed, for logs.
PipeWireFrameOutcome tavrel_pipewire_read_frame(int remoteFd, std::uint32_t node, int timeoutMs, int cancelFd,
                                                QImage *frame, QString *detail);
}
