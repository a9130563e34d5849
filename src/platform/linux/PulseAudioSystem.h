#pragma once

#include "platform/AudioSystem.h"

namespace platform {

// The sound system through libpulse. Each stream keeps a connection of its own, so a server
// that goes away takes only the streams it served, and the next start connects afresh.
class PulseAudioSystem final : public AudioSystem {
public:
    std::vector<AudioOutputDevice> outputDevices() override;
    std::optional<QString> defaultOutputDeviceName() override;
    std::unique_ptr<AudioOutputStream> makeOutputStream(std::optional<QString> deviceName) override;
    std::unique_ptr<AudioInputStream> makeInputStream(AudioInputSource source) override;
};

}  // namespace platform
