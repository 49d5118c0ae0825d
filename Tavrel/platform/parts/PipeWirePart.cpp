// Built as a part of its own (ProgramParts::pipewire): libpipewire is loaded
// at the first screen capture through the desktop portal rather than at every
// launch.
#include "Tavrel/platform/PipeWirePart.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <mutex>

#include <unistd.h>

namespace {

// One read, on the calling thread's own PipeWire loop.
struct FrameRead {
    // Borrowed by the callbacks through their data pointer. It has no lock, because the loop runs
    // them all on the thread that called the read.
    pw_main_loop *loop = nullptr;
    pw_stream *stream = nullptr;
    spa_video_info_raw format{};
    bool hasFormat = false;
    bool done = false;
    // What is returned if the loop stops without finish() having been called.
    PipeWireFrameOutcome outcome = PipeWireFrameOutcome::ended;
    QImage *frame = nullptr;
    QString *detail = nullptr;

    // The first caller decides the result and later calls change nothing, so a stream that
    // disconnects after a good frame cannot turn it into a failure. An empty reason leaves the
    // caller's detail as it was.
    void finish(PipeWireFrameOutcome how, const QString &why = {})
    {
        if (done)
            return;
        done = true;
        outcome = how;
        if (!why.isEmpty())
            *detail = why;
        // Makes pw_main_loop_run() return in tavrel_pipewire_read_frame(), which then tears
        // everything down.
        pw_main_loop_quit(loop);
    }
};

// Byte orders as PipeWire names them, read as Qt's 32-bit formats (which are
// in the machine's order: BGRx in memory is 0xffRRGGBB on little-endian).
QImage::Format qtFormat(uint32_t format)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Bytes 10 20 30 FF (B, G, R, A) are read here as the number 0xFF302010, which is what
    // Format_ARGB32 expects.
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
        return QImage::Format_RGB32;
    case SPA_VIDEO_FORMAT_BGRA:
        return QImage::Format_ARGB32;
    default:
        break;
    }
#endif
    // Qt defines these two formats by the order of bytes in memory, so they need no check of the
    // machine's order.
    switch (format) {
    case SPA_VIDEO_FORMAT_RGBx:
        return QImage::Format_RGBX8888;
    case SPA_VIDEO_FORMAT_RGBA:
        return QImage::Format_RGBA8888;
    default:
        return QImage::Format_Invalid;
    }
}

void onParamChanged(void *data, uint32_t id, const spa_pod *param)
{
    auto *read = static_cast<FrameRead *>(data);
    // Called for other parameters too, and with null when a format is cleared. Neither changes the
    // format held.
    if (!param || id != SPA_PARAM_Format)
        return;
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    if (spa_format_video_raw_parse(param, &read->format) < 0)
        return;
    // From here onProcess() may take a picture; before it, size and byte order are unknown and
    // buffers are only given back.
    read->hasFormat = true;

    // Memory that can be mapped here, never a GPU buffer; a header to tell
    // a damaged frame.
    uint8_t storage[512];
    // The built parameters lie inside this stack storage, so they must be handed to the stream
    // before the function returns.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod *params[2];
    // The data types are a mask with one bit per type, so leaving out the DMA-BUF bit is what
    // rules GPU buffers out.
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod *>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                   SPA_POD_Int(sizeof(struct spa_meta_header))));
    pw_stream_update_params(read->stream, params, 2);
}

// The first whole frame is copied out; a buffer that carries no picture (a
// cursor move, a damaged frame) is given back and the next one awaited.
void onProcess(void *data)
{
    auto *read = static_cast<FrameRead *>(data);
    pw_buffer *buffer = pw_stream_dequeue_buffer(read->stream);
    if (!buffer)
        return;
    const spa_buffer *spa = buffer->buffer;
    const auto *header =
        static_cast<const spa_meta_header *>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    // The header is optional: without one the buffer counts as whole.
    const bool damaged = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
    // Only the first plane is read, which is enough because the formats accepted are packed ones
    // with four bytes a pixel.
    if (!read->done && read->hasFormat && !damaged && spa->n_datas > 0) {
        const spa_data &plane = spa->datas[0];
        const int width = int(read->format.size.width);
        const int height = int(read->format.size.height);
        const QImage::Format format = qtFormat(read->format.format);
        if (format == QImage::Format_Invalid) {
            // Waiting for another frame would not help while the format stays the same, so the
            // read ends.
            read->finish(PipeWireFrameOutcome::ended, QStringLiteral("unsupported video format %1").arg(read->format.format));
        } else if (plane.data && plane.chunk && plane.chunk->size > 0 &&
                   !(plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && width > 0 && height > 0) {
            // A producer may leave the stride unset; rows are then taken as tightly packed, 1920
            // pixels making 7680 bytes.
            const qint64 stride = plane.chunk->stride > 0 ? plane.chunk->stride : qint64(width) * 4;
            // The offset wraps within the mapped size. The 1 avoids a division by zero, and a
            // plane of size 0 then fails the next check.
            const qint64 offset = plane.chunk->offset % std::max<uint32_t>(plane.maxsize, 1);
            // The whole picture must lie inside the mapping: 1920 by 1080 at stride 7680 needs
            // 8294400 bytes after the offset. The sums are 64-bit so that large sizes do not
            // overflow. A buffer that fails is skipped and the next one awaited.
            if (stride >= qint64(width) * 4 && offset + stride * height <= qint64(plane.maxsize)) {
                const QImage view(static_cast<const uchar *>(plane.data) + offset, width, height, qsizetype(stride),
                                  format);
                // A deep copy: the view points into the stream's buffer.
                *read->frame = view.copy().convertToFormat(QImage::Format_RGB32);
                read->finish(PipeWireFrameOutcome::frame);
            }
        }
    }
    // Every dequeued buffer comes back here, used or not; otherwise the stream would run out of
    // buffers to fill.
    pw_stream_queue_buffer(read->stream, buffer);
}

void onStateChanged(void *data, pw_stream_state, pw_stream_state state, const char *error)
{
    auto *read = static_cast<FrameRead *>(data);
    if (state == PW_STREAM_STATE_ERROR)
        read->finish(PipeWireFrameOutcome::ended, QString::fromUtf8(error ? error : "stream error"));
    else if (state == PW_STREAM_STATE_UNCONNECTED)
        read->finish(PipeWireFrameOutcome::ended, QStringLiteral("stream disconnected"));
}

void onCoreError(void *data, uint32_t id, int, int res, const char *message)
{
    auto *read = static_cast<FrameRead *>(data);
    // Errors about other objects are passed over here; the stream reports its own through
    // onStateChanged().
    if (id == PW_ID_CORE)
        read->finish(PipeWireFrameOutcome::unreachable,
                     QStringLiteral("%1 (%2)").arg(QString::fromUtf8(message ? message : "core error")).arg(res));
}

void onTimeout(void *data, uint64_t)
{
    static_cast<FrameRead *>(data)->finish(PipeWireFrameOutcome::timedOut, QStringLiteral("no frame in time"));
}

// The descriptor is only watched, not read, so whatever made it readable is still there for its
// owner.
void onCancel(void *data, int, uint32_t)
{
    static_cast<FrameRead *>(data)->finish(PipeWireFrameOutcome::cancelled);
}

} // namespace

extern "C" {

// Blocks until a frame, an error, the timeout or a cancel. It takes over remoteFd on every path,
// while cancelFd stays the caller's. The frame is written only when the outcome is frame.
Q_DECL_EXPORT PipeWireFrameOutcome tavrel_pipewire_read_frame(int remoteFd, std::uint32_t node, int timeoutMs,
                                                              int cancelFd, QImage *frame, QString *detail)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    FrameRead read;
    read.frame = frame;
    read.detail = detail;
    read.loop = pw_main_loop_new(nullptr);
    if (!read.loop) {
        ::close(remoteFd);
        *detail = QStringLiteral("no PipeWire loop");
        return PipeWireFrameOutcome::unreachable;
    }
    pw_loop *loop = pw_main_loop_get_loop(read.loop);
    pw_context *context = pw_context_new(loop, nullptr, 0);
    // The core owns the remote from here, also when it fails to connect.
    pw_core *core = context ? pw_context_connect_fd(context, remoteFd, nullptr, 0) : nullptr;
    if (!context)
        ::close(remoteFd);
    spa_hook coreListener{};
    spa_hook streamListener{};
    spa_source *timer = nullptr;
    spa_source *cancel = nullptr;
    // The listeners keep a pointer to these tables, so they are static. Callbacks not set stay
    // null.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = onCoreError;
        return events;
    }();
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = onStateChanged;
        events.param_changed = onParamChanged;
        events.process = onProcess;
        return events;
    }();

    if (!core) {
        *detail = QStringLiteral("could not connect to the PipeWire remote");
        // Set directly rather than through finish(), as no loop is running yet to quit.
        read.outcome = PipeWireFrameOutcome::unreachable;
    } else {
        pw_core_add_listener(core, &coreListener, &coreEvents, &read);
        read.stream = pw_stream_new(core, "tavrel-screen-capture",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (read.stream) {
        pw_stream_add_listener(read.stream, &streamListener, &streamEvents, &read);
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_rectangle defaultSize{1920, 1080};
        spa_rectangle minSize{1, 1};
        spa_rectangle maxSize{16384, 16384};
        spa_fraction defaultRate{0, 1};
        spa_fraction minRate{0, 1};
        spa_fraction maxRate{1000, 1};
        // In the format choice the first value is the preferred one and is then repeated among the
        // alternatives, hence five entries for four formats. They must stay in step with
        // qtFormat().
        const spa_pod *format = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
        const spa_pod *params[1] = {format};
        // Armed before connecting, so the limit covers the negotiation as well as the wait for a
        // picture.
        timer = pw_loop_add_timer(loop, onTimeout, &read);
        if (cancelFd >= 0)
            cancel = pw_loop_add_io(loop, cancelFd, SPA_IO_IN, false, onCancel, &read);
        // 2500 ms becomes 2 s and 500000000 ns, as the nanoseconds must stay below one second.
        timespec value{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
        pw_loop_update_timer(loop, timer, &value, nullptr, false);
        // MAP_BUFFERS is what gives onProcess() a readable data pointer for memory passed as a
        // descriptor. Without the realtime flag, onProcess() runs on this loop.
        const int connected = pw_stream_connect(
            read.stream, PW_DIRECTION_INPUT, node,
            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (connected < 0) {
            *detail = QStringLiteral("could not connect to node %1 (%2)").arg(node).arg(connected);
            read.outcome = PipeWireFrameOutcome::ended;
        } else {
            pw_main_loop_run(read.loop);
        }
    } else if (core) {
        *detail = QStringLiteral("could not make a PipeWire stream");
        read.outcome = PipeWireFrameOutcome::ended;
    }

    if (read.stream) {
        // Removed first, so that the state change caused by destroying the stream does not call
        // back.
        spa_hook_remove(&streamListener);
        pw_stream_destroy(read.stream);
    }
    // Sources belong to the loop and must go before it does; the core likewise goes before its
    // context.
    if (timer)
        pw_loop_destroy_source(loop, timer);
    if (cancel)
        pw_loop_destroy_source(loop, cancel);
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
    }
    if (context)
        pw_context_destroy(context);
    pw_main_loop_destroy(read.loop);
    return read.outcome;
}

} // extern "C"
