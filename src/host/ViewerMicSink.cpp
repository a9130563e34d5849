#include "host/ViewerMicSink.h"

namespace host {

ViewerMicSink::ViewerMicSink(std::shared_ptr<platform::AudioSystem> audio)
    : audio_(std::move(audio)), queue_(QStringLiteral("com.quorix.hostmic")) {}

ViewerMicSink::~ViewerMicSink() {
    queue_.sync([this] { micSinkPlayer_.reset(); });
}

void ViewerMicSink::enqueue(std::span<const uint8_t> opus) {
    queue_.async([this, packet = std::vector<uint8_t>(opus.begin(), opus.end())] {
        if (!micSinkChecked_) {
            micSinkChecked_ = true;
            const QString name = QString::fromLatin1(kDeviceName);
            if (audio_ && OpusAudioPlayer::findOutputDeviceID(name, *audio_)) {
                micSinkPlayer_ = std::make_unique<OpusAudioPlayer>(name, *audio_);
                micSinkPlayer_->start();
            }
        }
        if (micSinkPlayer_)
            micSinkPlayer_->enqueueOpusPacket(packet);
    });
}

void ViewerMicSink::stop() {
    queue_.async([this] {
        micSinkPlayer_.reset();
        micSinkChecked_ = false;
    });
}

void ViewerMicSink::waitUntilIdle() {
    queue_.sync([] {});
}

}  // namespace host
