/*
 * An audio backend that does nothing: it lists no devices, yet still hands out stream objects, and
 * these refuse to start.
 */
#include "platform/AudioSystem.h"

namespace platform {

namespace {

class SilentOutputStream final : public AudioOutputStream {
public:
    bool start() override { return false; }
    void stop() override {}
    bool isRunning() const override { return false; }
    // The callback is dropped without being called, so nobody may wait for it after a false.
    bool schedule(std::span<const float>, PlayedFn) override { return false; }
    void setVolume(float) override {}
};

class SilentInputStream final : public AudioInputStream {
public:
    // The buffer callback is discarded, so no input ever arrives.
    bool start(BufferFn) override { return false; }
    void stop() override {}
};

class SilentAudioSystem final : public AudioSystem {
public:
    std::vector<AudioOutputDevice> outputDevices() override { return {}; }
    std::optional<QString> defaultOutputDeviceName() override { return std::nullopt; }
    // Never null, whatever device name is asked for; the refusal comes from the stream's start().
    std::unique_ptr<AudioOutputStream> makeOutputStream(std::optional<QString>) override {
        return std::make_unique<SilentOutputStream>();
    }
    std::unique_ptr<AudioInputStream> makeInputStream(AudioInputSource) override {
        return std::make_unique<SilentInputStream>();
    }
};

}  // namespace

std::shared_ptr<AudioSystem> makeSilentAudio() {
    return std::make_shared<SilentAudioSystem>();
}

}  // namespace platform
