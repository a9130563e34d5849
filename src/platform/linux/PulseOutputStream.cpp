/*
 * Plays float audio through one PulseAudio stream and reports a buffer once the server has read
 * it. start() opens a fresh connection and stream; schedule() writes a buffer and queues its
 * callback under the byte count at the buffer's end. Callbacks on the loop thread ask for timing,
 * and the answer leads to finishPlayedBuffers(), which takes finished buffers off that queue.
 * Stopping or failing to start drops stream and connection together.
 */
#include "platform/linux/PulseOutputStream.h"

namespace platform {

namespace {

// The server starts (and after running dry, restarts) only once 40 ms are there: it reads a
// whole block of its device's latency at a time, and a stream holding a single 20 ms packet
// would run dry at every block. It keeps about 80 ms in hand and asks for more (and so the
// stream for timing) every 10 ms of sound it reads.
constexpr uint32_t kTargetBytes = kAudioSampleRate / 1000 * 80 * kPulseFrameBytes;
constexpr uint32_t kPrebufferBytes = kAudioSampleRate / 1000 * 40 * kPulseFrameBytes;
constexpr uint32_t kRequestBytes = kAudioSampleRate / 1000 * 10 * kPulseFrameBytes;

pa_cvolume channelVolumes(float volume) {
    pa_cvolume volumes;
    pa_cvolume_set(&volumes, kAudioChannels, pa_sw_volume_from_linear(volume));
    return volumes;
}

void release(pa_operation* operation) {
    if (operation) {
        pa_operation_unref(operation);
    }
}

}  // namespace

PulseOutputStream::PulseOutputStream(std::optional<QString> sinkName)
    : sinkName_(sinkName ? std::optional(sinkName->toUtf8()) : std::nullopt) {}

PulseOutputStream::~PulseOutputStream() {
    std::lock_guard guard(mutex_);
    disconnectLocked();
}

// A running stream is kept; one that has failed since is torn down and opened anew, with the
// volume carried over in `volume_`.
bool PulseOutputStream::start() {
    std::lock_guard guard(mutex_);
    if (isRunningLocked()) {
        return true;
    }
    disconnectLocked();
    connection_ = PulseConnection::connect();
    if (connection_ && openStreamLocked()) {
        return true;
    }
    disconnectLocked();
    return false;
}

void PulseOutputStream::stop() {
    std::lock_guard guard(mutex_);
    disconnectLocked();
}

bool PulseOutputStream::isRunning() const {
    std::lock_guard guard(mutex_);
    return isRunningLocked();
}

bool PulseOutputStream::schedule(std::span<const float> frames, PlayedFn onPlayed) {
    // Rounds down to whole frames: with 8-byte frames, 7 floats are 28 bytes and 24 of them are
    // written.
    const std::size_t bytes = frames.size_bytes() / kPulseFrameBytes * kPulseFrameBytes;
    std::lock_guard guard(mutex_);
    if (!stream_ || bytes == 0) {
        return false;
    }
    // `connection_` is set whenever `stream_` is. The lock is held until the buffer is queued, so
    // the loop thread never sees `pending_` half changed.
    PulseConnection::Lock lock(*connection_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY ||
        pa_stream_write(stream_, frames.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return false;
    }
    // Ends add up over the stream: two buffers of 7680 bytes are queued at 7680 and 15360, and a
    // read index of 8000 finishes just the first.
    written_ += static_cast<int64_t>(bytes);
    pending_.emplace_back(written_, std::move(onPlayed));
    return true;
}

// The volume is remembered even with no stream open; the next openStreamLocked() applies it.
void PulseOutputStream::setVolume(float volume) {
    std::lock_guard guard(mutex_);
    volume_ = volume;
    if (!stream_) {
        return;
    }
    PulseConnection::Lock lock(*connection_);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        const pa_cvolume volumes = channelVolumes(volume);
        release(pa_context_set_sink_input_volume(
            connection_->context(), pa_stream_get_index(stream_), &volumes, nullptr, nullptr));
    }
}

bool PulseOutputStream::isRunningLocked() const {
    if (!stream_) {
        return false;
    }
    PulseConnection::Lock lock(*connection_);
    return connection_->isReady() && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// On failure `stream_` may stay set; start() then cleans up through disconnectLocked().
bool PulseOutputStream::openStreamLocked() {
    PulseConnection::Lock lock(*connection_);
    pa_channel_map channels;
    pa_channel_map_init_stereo(&channels);
    stream_ = pa_stream_new(connection_->context(), "Quorix sound", &kPulseStreamFormat, &channels);
    if (!stream_) {
        return false;
    }
    pa_stream_set_state_callback(stream_, onStateChanged, connection_.get());
    pa_stream_set_write_callback(stream_, onWantsData, this);
    pa_stream_set_underflow_callback(stream_, onUnderflow, this);
    pa_stream_set_latency_update_callback(stream_, onTimingUpdated, this);

    pa_buffer_attr buffering;
    // UINT32_MAX leaves a value to the server; `fragsize` matters for recording only.
    buffering.maxlength = UINT32_MAX;
    buffering.tlength = kTargetBytes;
    buffering.prebuf = kPrebufferBytes;
    buffering.minreq = kRequestBytes;
    buffering.fragsize = UINT32_MAX;
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (sinkName_) {
        flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    }
    // Without a volume of its own the stream gets the one the server keeps for this program.
    const pa_cvolume volumes = channelVolumes(volume_);
    if (pa_stream_connect_playback(stream_, sinkName_ ? sinkName_->constData() : nullptr,
                                   &buffering, flags, volume_ == 1 ? nullptr : &volumes,
                                   nullptr) < 0) {
        return false;
    }
    // Creation can also end in failure, hence the second look at the state.
    connection_->waitUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// Callbacks are detached before the disconnect, so none reaches this object afterwards. Buffers
// still queued are dropped without their callbacks being run.
void PulseOutputStream::disconnectLocked() {
    if (stream_) {
        PulseConnection::Lock lock(*connection_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        pending_.clear();
        written_ = 0;
    }
    // Outside the block above, so that the lock is released before the connection it refers to
    // goes.
    connection_.reset();
}

void PulseOutputStream::onStateChanged(pa_stream*, void* connection) {
    static_cast<PulseConnection*>(connection)->signal();
}

void PulseOutputStream::onWantsData(pa_stream* stream, std::size_t, void*) {
    release(pa_stream_update_timing_info(stream, nullptr, nullptr));
}

void PulseOutputStream::onUnderflow(pa_stream* stream, void*) {
    release(pa_stream_update_timing_info(stream, nullptr, nullptr));
}

void PulseOutputStream::onTimingUpdated(pa_stream*, void* self) {
    static_cast<PulseOutputStream*>(self)->finishPlayedBuffers();
}

// Runs with the loop's lock held but not `mutex_`, so a played callback must not call methods here
// that take `mutex_`: that would reverse the lock order.
void PulseOutputStream::finishPlayedBuffers() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    // No timing has arrived yet or the index is unreliable; the buffers wait for a later update.
    if (!timing || timing->read_index_corrupt) {
        return;
    }
    while (!pending_.empty() && pending_.front().first <= timing->read_index) {
        const PlayedFn played = std::move(pending_.front().second);
        pending_.pop_front();
        if (played) {
            played();
        }
    }
}

}  // namespace platform
