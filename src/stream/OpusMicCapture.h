#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/AudioSystem.h"

namespace stream {

// Captures the default microphone and turns it into Opus packets of 20 ms at 64000 bit/s.
// Once the left channel falls silent, three silent packets still go out and later ones do not.
//
// start() and stop() return at once, may be called from any thread and run one at a time on
// the capture's own queue; both do nothing when already in that state.
class OpusMicCapture {
public:
    // Called on the sound system's capture thread with each packet, which lives only for the
    // call.
    using PacketFn = std::function<void(std::span<const uint8_t> packet)>;

    explicit OpusMicCapture(std::shared_ptr<platform::AudioSystem> audio);
    // Waits until the capture has stopped, so that `onPacket` is not called afterwards. Never
    // destroy the capture from within `onPacket`.
    ~OpusMicCapture();
    OpusMicCapture(const OpusMicCapture&) = delete;
    OpusMicCapture& operator=(const OpusMicCapture&) = delete;

    // A capture that cannot start stays idle, and the next start() tries again.
    void start(PacketFn onPacket);
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace stream
