#pragma once

#include <mutex>

#include "platform/AudioSystem.h"
#include "platform/linux/PulseConnection.h"

namespace platform {

// A PulseAudio record stream, read on the connection's loop thread in pieces of about 20 ms.
class PulseInputStream final : public AudioInputStream {
public:
    explicit PulseInputStream(AudioInputSource source);
    ~PulseInputStream() override;

    bool start(BufferFn onBuffer) override;
    void stop() override;

private:
    // With `mutex_` held.
    bool isRunningLocked() const;
    bool openStreamLocked();
    void disconnectLocked();

    // On the loop thread.
    static void onStateChanged(pa_stream* stream, void* connection);
    static void onReadable(pa_stream* stream, std::size_t bytes, void* self);

    const AudioInputSource source_;
    // Serialises start and stop; taken before the loop's lock and never by the callbacks.
    std::mutex mutex_;
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    // Set before the stream opens and cleared after it closed, so the loop thread only reads it.
    BufferFn onBuffer_;
};

}  // namespace platform
