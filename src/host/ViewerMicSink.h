#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "platform/AudioSystem.h"
#include "stream/OpusAudioPlayer.h"

namespace host {

// Plays the viewers' microphone sound into the output device whose name contains "BlackHole",
// a sink of its own, so that it never reaches the default output whose monitor the host
// captures as system sound. Without such a device the packets are dropped, and the device is not
// looked for again until the last viewer has left. While that device is itself the server's
// default output (which the host streams), the packets are dropped too; that is looked at again
// at most once a second.
class ViewerMicSink {
public:
    static constexpr const char* kDeviceName = "BlackHole";
    static constexpr auto kDefaultOutputCheckInterval = std::chrono::seconds(1);

    explicit ViewerMicSink(std::shared_ptr<platform::AudioSystem> audio,
                           base::Clock& clock = base::Clock::system());
    ~ViewerMicSink();
    ViewerMicSink(const ViewerMicSink&) = delete;
    ViewerMicSink& operator=(const ViewerMicSink&) = delete;

    // One Opus packet; returns at once.
    void enqueue(std::span<const uint8_t> opus);
    // The last viewer left: the player goes, and the next packet looks for the device again.
    void stop();
    // Waits until the packets handed over so far are dealt with (tests).
    void waitUntilIdle();

private:
    const std::shared_ptr<platform::AudioSystem> audio_;
    // Only on `queue_`.
    bool micSinkChecked_ = false;
    std::optional<QString> micSinkDevice_;
    std::unique_ptr<stream::OpusAudioPlayer> micSinkPlayer_;
    bool micSinkIsDefault_ = false;
    std::optional<base::Clock::TimePoint> lastDefaultCheck_;
    base::Clock& clock_;
    // Last: its draining runs while the fields above still exist.
    base::DispatchQueue queue_;
};

}  // namespace host
