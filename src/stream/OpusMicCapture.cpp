#include "stream/OpusMicCapture.h"

#include "base/DispatchQueue.h"
#include "platform/OpusCodec.h"
#include "stream/OpusChunkRing.h"

namespace stream {

namespace {

constexpr int kMicBitRate = 64000;
// A microphone hisses, so its silence lies higher than the host's, and only its left channel
// is read because a mono microphone fills the right one with the same samples.
constexpr OpusChunkRing::SilenceGate kMicSilence{5e-4f, 3, true};

}  // namespace

struct OpusMicCapture::Impl {
    explicit Impl(std::shared_ptr<platform::AudioSystem> system) : audio(std::move(system)) {}

    void start(PacketFn handler);
    void stop();
    // On the capture thread.
    void process(const platform::AudioSampleBuffer& buffer);

    const std::shared_ptr<platform::AudioSystem> audio;
    bool running = false;
    // Made by start() and dropped by stop(), each time while no capture runs, so the capture
    // thread uses them without a lock.
    std::unique_ptr<platform::OpusPacketEncoder> opusConverter;
    OpusChunkRing ring{kMicSilence};
    PacketFn onPacket;
    // Declared after what its callback uses, so that it stops before those go.
    std::unique_ptr<platform::AudioInputStream> input;
    base::DispatchQueue queue{"com.quorix.miccapture"};
};

void OpusMicCapture::Impl::start(PacketFn handler) {
    if (running) {
        return;
    }
    opusConverter = platform::OpusPacketEncoder::create(
        kMicBitRate, platform::OpusPacketEncoder::Content::voice);
    if (!opusConverter) {
        return;
    }
    ring.clear();
    onPacket = std::move(handler);
    input = audio->makeInputStream(platform::AudioInputSource::defaultInput);
    // The stream is owned here and stopped before this object goes, so the callback may use it
    // directly: holding it weakly would let the capture thread end up destroying its own stream.
    running = input->start([this](const platform::AudioSampleBuffer& buffer) { process(buffer); });
    if (!running) {
        input.reset();
        opusConverter.reset();
        onPacket = nullptr;
    }
}

void OpusMicCapture::Impl::stop() {
    if (!running) {
        return;
    }
    // The stream's stop waits for a callback still in progress, so nothing below is in use.
    input->stop();
    input.reset();
    opusConverter.reset();
    ring.clear();
    onPacket = nullptr;
    running = false;
}

void OpusMicCapture::Impl::process(const platform::AudioSampleBuffer& buffer) {
    if (!opusConverter) {
        return;
    }
    ring.append(buffer);
    ring.drainChunks([&](std::span<const float> left, std::span<const float> right) {
        const std::span<const uint8_t> packet = opusConverter->encode(left, right);
        if (!packet.empty()) {
            onPacket(packet);
        }
    });
}

OpusMicCapture::OpusMicCapture(std::shared_ptr<platform::AudioSystem> audio)
    : impl_(std::make_shared<Impl>(std::move(audio))) {}

OpusMicCapture::~OpusMicCapture() {
    impl_->queue.sync([&] { impl_->stop(); });
}

void OpusMicCapture::start(PacketFn onPacket) {
    impl_->queue.async([weak = std::weak_ptr(impl_), onPacket = std::move(onPacket)] {
        if (const auto self = weak.lock()) {
            self->start(onPacket);
        }
    });
}

void OpusMicCapture::stop() {
    impl_->queue.async([weak = std::weak_ptr(impl_)] {
        if (const auto self = weak.lock()) {
            self->stop();
        }
    });
}

}  // namespace stream
