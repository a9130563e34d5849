#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "base/Clock.h"
#include "platform/AudioSystem.h"

namespace stream {

// Decodes Opus packets of 48 kHz stereo sound and plays them on one output device. At most four
// decoded packets (80 ms) wait for the device; packets beyond that are dropped, not delayed.
//
// Every operation returns at once and may be called from any thread: starting, stopping and
// decoding run one at a time on the player's own queue.
class OpusAudioPlayer {
public:
    // With a name, plays on the first output device whose name contains it (ignoring case),
    // else on the system's default output. Looking the device up blocks for a round trip to the
    // sound server; nothing is started.
    // An output that closed by itself (its device went away) is opened again at most once a
    // second, on `clock`, rather than for every packet.
    OpusAudioPlayer(std::optional<QString> targetDeviceName, platform::AudioSystem& audio,
                    base::Clock& clock = base::Clock::system());

    static constexpr auto kReopenInterval = std::chrono::seconds(1);
    ~OpusAudioPlayer();
    OpusAudioPlayer(const OpusAudioPlayer&) = delete;
    OpusAudioPlayer& operator=(const OpusAudioPlayer&) = delete;

    // Opens the output; until it has opened, packets are dropped. A failure is retried by the
    // next start().
    void start();
    // Closes the output and forgets what was queued; muting stays as it was.
    void stop();
    // Decodes and plays one packet; an empty packet is ignored.
    void enqueueOpusPacket(std::span<const uint8_t> packet);
    // While muted, packets are dropped before decoding and the output is silenced, so what is
    // already queued is not heard either.
    void setMuted(bool muted);

    // The first output device whose name contains `name`, ignoring case. Blocks for a round trip.
    static std::optional<uint32_t> findOutputDeviceID(const QString& name,
                                                      platform::AudioSystem& audio);
    // The same rule over a list of devices.
    static std::optional<platform::AudioOutputDevice> findOutputDevice(
        const QString& name, const std::vector<platform::AudioOutputDevice>& devices);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace stream
