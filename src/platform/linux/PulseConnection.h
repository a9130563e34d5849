#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

#include "platform/AudioSystem.h"

namespace platform {

// Every stream's format; the server converts from and to its devices' own.
inline constexpr pa_sample_spec kPulseStreamFormat{PA_SAMPLE_FLOAT32LE, kAudioSampleRate,
                                                   kAudioChannels};
inline constexpr std::size_t kPulseFrameBytes = sizeof(float) * kAudioChannels;

// One connection to the PulseAudio server with an event loop thread of its own. libpulse is
// called for it only with the loop locked; its callbacks run on the loop thread, locked too.
class PulseConnection {
public:
    // Never starts a server: nullptr when none answers.
    static std::unique_ptr<PulseConnection> connect();
    // Disconnects and joins the loop thread, so never runs on that thread.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_context* context() const { return context_; }

    class Lock {
    public:
        explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Locked, outside the loop thread: sleeps until `done()` holds, woken by signal() from the
    // callbacks. False when the connection failed first. libpulse gives up on a server that
    // stops answering, so the wait ends.
    template <typename Done>
    bool waitUntil(Done done) const {
        while (!done()) {
            if (!isGood()) {
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }
    // From a callback: wakes waitUntil().
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
    // Locked: the connection still stands.
    bool isReady() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // Locked: waits for an operation to end and releases it. False when it was cancelled,
    // as happens when the connection fails.
    bool finish(pa_operation* operation) const;

private:
    PulseConnection() = default;
    bool isGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace platform
