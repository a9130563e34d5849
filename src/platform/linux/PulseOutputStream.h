#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QByteArray>

#include "platform/AudioSystem.h"
#include "platform/linux/PulseConnection.h"

namespace platform {

// A PulseAudio playback stream. A buffer counts as played once the server has read past its
// last byte, which the stream learns from timing updates it asks for whenever the server wants
// more data.
class PulseOutputStream final : public AudioOutputStream {
public:
    // No name: the default sink. A named sink is held on to: the server may not move the stream
    // elsewhere, so the sound of a sink that goes away is never heard on another one.
    explicit PulseOutputStream(std::optional<QString> sinkName);
    ~PulseOutputStream() override;

    bool start() override;
    void stop() override;
    bool isRunning() const override;
    bool schedule(std::span<const float> frames, PlayedFn onPlayed) override;
    void setVolume(float volume) override;

private:
    // With `mutex_` held.
    bool isRunningLocked() const;
    bool openStreamLocked();
    void disconnectLocked();

    // On the loop thread.
    static void onStateChanged(pa_stream* stream, void* self);
    static void onWantsData(pa_stream* stream, std::size_t bytes, void* self);
    static void onUnderflow(pa_stream* stream, void* self);
    static void onTimingUpdated(pa_stream* stream, void* self);
    void finishPlayedBuffers();

    const std::optional<QByteArray> sinkName_;
    // Serialises start, stop, schedule and volume changes. Taken before the loop's lock and
    // never by the callbacks, which run with the loop's lock held.
    mutable std::mutex mutex_;
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    float volume_ = 1;
    // Under the loop's lock: bytes written since the stream was opened, and for each queued
    // buffer the byte count at its end.
    int64_t written_ = 0;
    std::deque<std::pair<int64_t, PlayedFn>> pending_;
};

}  // namespace platform
