/*
 * Queues viewers' Opus packets for a player on one chosen output device. The first packet looks
 * for the device and starts the player; later ones reuse the outcome, found or not, until stop()
 * clears it.
 */
#include "host/ViewerMicSink.h"

namespace host {

ViewerMicSink::ViewerMicSink(std::shared_ptr<platform::AudioSystem> audio, base::Clock& clock)
    : audio_(std::move(audio)), clock_(clock), queue_(QStringLiteral("com.quorix.hostmic")) {}

ViewerMicSink::~ViewerMicSink() {
    queue_.sync([this] { micSinkPlayer_.reset(); });
}

void ViewerMicSink::enqueue(std::span<const uint8_t> opus) {
    // The bytes are copied because the caller's span may be gone when the task runs.
    queue_.async([this, packet = std::vector<uint8_t>(opus.begin(), opus.end())] {
        if (!micSinkChecked_) {
            micSinkChecked_ = true;
            const QString name = QString::fromLatin1(kDeviceName);
            if (audio_) {
                if (const auto device =
                        stream::OpusAudioPlayer::findOutputDevice(name, audio_->outputDevices())) {
                    // The full name is kept, as kDeviceName may be just a part of it and the
                    // default output is compared by equality.
                    micSinkDevice_ = device->name;
                    micSinkPlayer_ = std::make_unique<stream::OpusAudioPlayer>(name, *audio_);
                    micSinkPlayer_->start();
                }
            }
        }
        if (!micSinkPlayer_)
            return;
        // Played into the default output, the viewer's own voice would come back to it.
        const base::Clock::TimePoint now = clock_.now();
        if (!lastDefaultCheck_ || now - *lastDefaultCheck_ >= kDefaultOutputCheckInterval) {
            lastDefaultCheck_ = now;
            micSinkIsDefault_ = audio_->defaultOutputDeviceName() == micSinkDevice_;
        }
        if (!micSinkIsDefault_)
            micSinkPlayer_->enqueueOpusPacket(packet);
    });
}

void ViewerMicSink::stop() {
    queue_.async([this] {
        micSinkPlayer_.reset();
        micSinkChecked_ = false;
        micSinkDevice_.reset();
        // With no last check, the next packet compares the devices anew before micSinkIsDefault_
        // is read.
        lastDefaultCheck_.reset();
    });
}

void ViewerMicSink::waitUntilIdle() {
    queue_.sync([] {});
}

}  // namespace host
