/*
 * Records sound from PulseAudio and passes it to a callback on the loop thread. A start opens a
 * connection and a stream on it, and both go away together on stop, failure or destruction. The
 * mutex serialises start, stop and destruction; the stream callbacks never take it, so waiting for
 * the loop's lock while holding it can't deadlock. The buffer callback must not call start or
 * stop, since closing the connection joins the thread it runs on.
 */
#include "platform/linux/PulseInputStream.h"

namespace platform {

namespace {

// The server hands over what it captured every 1024 frames (21 ms) or so.
constexpr uint32_t kFragmentBytes = 1024 * kPulseFrameBytes;

}  // namespace

PulseInputStream::PulseInputStream(AudioInputSource source) : source_(source) {}

PulseInputStream::~PulseInputStream() {
    std::lock_guard guard(mutex_);
    disconnectLocked();
}

bool PulseInputStream::start(BufferFn onBuffer) {
    std::lock_guard guard(mutex_);
    // When already running, the earlier callback stays and the new one is dropped.
    if (isRunningLocked()) {
        return true;
    }
    // Clears away a stream whose server has gone, then sets the callback while no loop thread can
    // be reading it.
    disconnectLocked();
    onBuffer_ = std::move(onBuffer);
    connection_ = PulseConnection::connect();
    if (connection_ && openStreamLocked()) {
        return true;
    }
    disconnectLocked();
    return false;
}

void PulseInputStream::stop() {
    std::lock_guard guard(mutex_);
    disconnectLocked();
}

bool PulseInputStream::isRunningLocked() const {
    if (!stream_) {
        return false;
    }
    PulseConnection::Lock lock(*connection_);
    return connection_->isReady() && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// On failure this may leave a half-open stream behind, which start() then disconnects.
bool PulseInputStream::openStreamLocked() {
    PulseConnection::Lock lock(*connection_);
    pa_channel_map channels;
    pa_channel_map_init_stereo(&channels);
    stream_ =
        pa_stream_new(connection_->context(), "Quorix capture", &kPulseStreamFormat, &channels);
    if (!stream_) {
        return false;
    }
    pa_stream_set_state_callback(stream_, onStateChanged, connection_.get());
    pa_stream_set_read_callback(stream_, onReadable, this);

    pa_buffer_attr buffering;
    // UINT32_MAX leaves a value to the server. For recording, the fragment size sets how much
    // arrives at once: with two channels, 1024 frames of 8 bytes make 8192.
    buffering.maxlength = UINT32_MAX;
    buffering.tlength = UINT32_MAX;
    buffering.prebuf = UINT32_MAX;
    buffering.minreq = UINT32_MAX;
    buffering.fragsize = kFragmentBytes;
    const char* device =
        source_ == AudioInputSource::defaultOutputMonitor ? "@DEFAULT_MONITOR@" : nullptr;
    if (pa_stream_connect_record(stream_, device, &buffering, PA_STREAM_ADJUST_LATENCY) < 0) {
        return false;
    }
    connection_->waitUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void PulseInputStream::disconnectLocked() {
    if (stream_) {
        // Callbacks run under the loop's lock, so none is running now and none follows.
        PulseConnection::Lock lock(*connection_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    // Comes after the loop's lock is released, because the destructor takes it again and joins the
    // loop thread.
    connection_.reset();
    onBuffer_ = nullptr;
}

void PulseInputStream::onStateChanged(pa_stream*, void* connection) {
    static_cast<PulseConnection*>(connection)->signal();
}

void PulseInputStream::onReadable(pa_stream* stream, std::size_t, void* self) {
    const auto& onBuffer = static_cast<PulseInputStream*>(self)->onBuffer_;
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        // Zero bytes mean nothing is queued, and then there is no fragment to drop.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        // A hole in the capture (no data, only a length) carries no sound.
        if (data && onBuffer) {
            AudioSampleBuffer buffer;
            buffer.channelCount = kAudioChannels;
            buffer.frameCount = bytes / kPulseFrameBytes;
            // Points into libpulse's own memory, valid only until the drop below, so the callback
            // must copy what it keeps.
            buffer.buffers[0] = {static_cast<const uint8_t*>(data),
                                 buffer.frameCount * kPulseFrameBytes};
            onBuffer(buffer);
        }
        // Holes are dropped too; otherwise the next peek would return the same one again.
        pa_stream_drop(stream);
    }
}

}  // namespace platform
