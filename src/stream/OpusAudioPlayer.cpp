#include "stream/OpusAudioPlayer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/DispatchQueue.h"
#include "platform/OpusCodec.h"

namespace stream {

namespace {

// About 80 ms of sound: more would only add delay.
constexpr int kMaxQueuedBuffers = 4;
// Copies of packets waiting for the queue. A viewer sending faster than sound plays would
// otherwise pile them up without end, only for the four-buffer rule to drop them later.
constexpr int kMaxWaitingPackets = 16;

// What playback completions touch as well, on a thread of the sound system. Kept apart from the
// player, so that a completion never keeps the player itself alive.
struct PlaybackState {
    std::mutex lock;
    bool started = false;
    bool muted = false;
    int queuedBuffers = 0;
};

}  // namespace

struct OpusAudioPlayer::Impl {
    Impl(std::unique_ptr<platform::AudioOutputStream> stream, base::Clock& clock)
        : output(std::move(stream)), clock(clock) {}

    void start();
    void stop();
    void play(std::span<const uint8_t> packet);

    const std::shared_ptr<PlaybackState> state = std::make_shared<PlaybackState>();
    const std::unique_ptr<platform::OpusPacketDecoder> decoder =
        platform::OpusPacketDecoder::create();
    const std::unique_ptr<platform::AudioOutputStream> output;
    std::atomic<int> waitingPackets = 0;
    base::Clock& clock;
    // Only on the queue: when the output that closed by itself was last opened again.
    std::optional<base::Clock::TimePoint> lastReopen;
    base::DispatchQueue queue{"com.quorix.audioplayer"};
};

void OpusAudioPlayer::Impl::start() {
    {
        std::lock_guard guard(state->lock);
        if (state->started) {
            return;
        }
    }
    if (output->start()) {
        std::lock_guard guard(state->lock);
        state->started = true;
    }
}

void OpusAudioPlayer::Impl::stop() {
    output->stop();
    if (decoder) {
        decoder->reset();
    }
    std::lock_guard guard(state->lock);
    state->started = false;
    state->queuedBuffers = 0;
}

void OpusAudioPlayer::Impl::play(std::span<const uint8_t> packet) {
    if (!decoder) {
        return;
    }
    {
        std::lock_guard guard(state->lock);
        if (!state->started || state->muted || state->queuedBuffers >= kMaxQueuedBuffers) {
            return;
        }
    }
    const std::span<const float> frames = decoder->decode(packet);
    if (frames.empty()) {
        return;
    }
    // The output may have closed by itself (its device went away); it reopens on demand, but
    // once a second at most: each attempt is a new connection to the sound server.
    if (!output->isRunning()) {
        const base::Clock::TimePoint now = clock.now();
        if (lastReopen && now - *lastReopen < kReopenInterval) {
            return;
        }
        lastReopen = now;
        output->start();
    }
    {
        std::lock_guard guard(state->lock);
        ++state->queuedBuffers;
    }
    const auto finished = [state = state] {
        std::lock_guard guard(state->lock);
        state->queuedBuffers = std::max(0, state->queuedBuffers - 1);
    };
    // A buffer the output refused is never finished, so it must not stay counted: four of them
    // would stop the player for good.
    if (!output->schedule(frames, finished)) {
        finished();
    }
}

OpusAudioPlayer::OpusAudioPlayer(std::optional<QString> targetDeviceName,
                                 platform::AudioSystem& audio, base::Clock& clock) {
    std::optional<QString> deviceName;
    if (targetDeviceName) {
        if (const auto device = findOutputDevice(*targetDeviceName, audio.outputDevices())) {
            deviceName = device->name;
        }
    }
    impl_ = std::make_shared<Impl>(audio.makeOutputStream(deviceName), clock);
}

OpusAudioPlayer::~OpusAudioPlayer() = default;

void OpusAudioPlayer::start() {
    impl_->queue.async([weak = std::weak_ptr(impl_)] {
        if (const auto self = weak.lock()) {
            self->start();
        }
    });
}

void OpusAudioPlayer::stop() {
    impl_->queue.async([weak = std::weak_ptr(impl_)] {
        if (const auto self = weak.lock()) {
            self->stop();
        }
    });
}

void OpusAudioPlayer::enqueueOpusPacket(std::span<const uint8_t> packet) {
    if (packet.empty()) {
        return;
    }
    if (impl_->waitingPackets.fetch_add(1) >= kMaxWaitingPackets) {
        impl_->waitingPackets.fetch_sub(1);
        return;
    }
    impl_->queue.async(
        [weak = std::weak_ptr(impl_), copy = std::vector<uint8_t>(packet.begin(), packet.end())] {
            if (const auto self = weak.lock()) {
                self->waitingPackets.fetch_sub(1);
                self->play(copy);
            }
        });
}

void OpusAudioPlayer::setMuted(bool muted) {
    {
        std::lock_guard guard(impl_->state->lock);
        impl_->state->muted = muted;
    }
    impl_->queue.async([weak = std::weak_ptr(impl_), muted] {
        if (const auto self = weak.lock()) {
            self->output->setVolume(muted ? 0 : 1);
        }
    });
}

std::optional<uint32_t> OpusAudioPlayer::findOutputDeviceID(const QString& name,
                                                            platform::AudioSystem& audio) {
    const auto device = findOutputDevice(name, audio.outputDevices());
    return device ? std::optional(device->id) : std::nullopt;
}

std::optional<platform::AudioOutputDevice> OpusAudioPlayer::findOutputDevice(
    const QString& name, const std::vector<platform::AudioOutputDevice>& devices) {
    // A sound server names a device twice: once for streams ("BlackHole") and once for people
    // ("BlackHole 2ch"); either may carry the text.
    const auto matches = [&](const platform::AudioOutputDevice& device) {
        return device.name.contains(name, Qt::CaseInsensitive) ||
               device.description.contains(name, Qt::CaseInsensitive);
    };
    const auto found = std::find_if(devices.begin(), devices.end(), matches);
    return found == devices.end() ? std::nullopt : std::optional(*found);
}

}  // namespace stream
