#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "platform/AudioSampleBuffer.h"

namespace platform {

// Every stream of the sound system carries 32-bit float samples at 48 kHz in two channels
// (left, right); the sound server converts from and to what its devices use.
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;

struct AudioOutputDevice {
    uint32_t id = 0;
    QString name;         // the device's own name, which streams are opened on
    QString description;  // the name shown to people
};

// A playback stream on one output device. Every call is thread-safe; start() blocks for round
// trips to the sound server, so it belongs on a queue of the caller's own.
class AudioOutputStream {
public:
    using PlayedFn = std::function<void()>;

    virtual ~AudioOutputStream() = default;

    // Connects to the device, or returns true at once while connected. False when no server
    // answers or the device is missing.
    virtual bool start() = 0;
    // Disconnects. Sound not yet played is dropped, and the completions of its buffers are
    // never called.
    virtual void stop() = 0;
    // False before start() and after the server or the device went away.
    virtual bool isRunning() const = 0;
    // Queues interleaved stereo frames behind those queued before. `onPlayed` runs on a thread
    // of the sound system once the device has taken the last of them, and must not call back
    // into this stream. False while the stream is not running: then nothing is queued and
    // `onPlayed` is never called.
    virtual bool schedule(std::span<const float> frames, PlayedFn onPlayed) = 0;
    // 0 silences the stream, 1 plays the sound as it is; kept across stop() and start().
    virtual void setVolume(float volume) = 0;
};

enum class AudioInputSource {
    defaultInput,          // the microphone
    defaultOutputMonitor,  // what the default output device plays
};

// A capture stream. start() and stop() are thread-safe and block for round trips to the server.
class AudioInputStream {
public:
    using BufferFn = std::function<void(const AudioSampleBuffer& buffer)>;

    virtual ~AudioInputStream() = default;

    // Delivers every captured buffer (float, stereo, interleaved, 48 kHz) to `onBuffer` on a
    // thread of the sound system. False when no server answers or the source is missing; true
    // at once while running.
    virtual bool start(BufferFn onBuffer) = 0;
    // Once it returns, `onBuffer` is not running and is not called again. Never call it from
    // within `onBuffer`.
    virtual void stop() = 0;
};

// The sound server: its output devices and streams on them.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // In the server's order; empty when no server answers. Blocks for a round trip.
    virtual std::vector<AudioOutputDevice> outputDevices() = 0;
    // The device name of the server's default output; none when no server answers. Blocks for
    // a round trip.
    virtual std::optional<QString> defaultOutputDeviceName() = 0;
    // No name: the system's default output, following it when it changes. A named device is
    // never exchanged for another: when it goes away the stream stops.
    virtual std::unique_ptr<AudioOutputStream> makeOutputStream(
        std::optional<QString> deviceName) = 0;
    virtual std::unique_ptr<AudioInputStream> makeInputStream(AudioInputSource source) = 0;
};

// The desktop's PulseAudio server (or a server that speaks its protocol), found the way its own
// clients find it. Never starts a server.
std::shared_ptr<AudioSystem> makeSystemAudio();

// A sound system without a server: no devices, and streams that never start, so that nothing is
// played or recorded.
std::shared_ptr<AudioSystem> makeSilentAudio();

}  // namespace platform
