#pragma once

// The session's sound player and media pipeline, with what they use, kept alive together for
// as long as any carrier's callback still holds them.

#include <memory>

#include "platform/AudioSystem.h"
#include "stream/OpusAudioPlayer.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamMediaPipeline.h"
#include "viewer/StreamViewerController.h"

namespace viewer {

struct StreamViewerController::Media {
    Media(std::shared_ptr<platform::AudioSystem> audioSystem,
          std::shared_ptr<OpenGLVideoRenderer> videoRenderer, base::Clock& clock)
        : audio(std::move(audioSystem)),
          renderer(std::move(videoRenderer)),
          audioPlayer(std::nullopt, *audio),
          pipeline(audioPlayer, renderer.get(), clock) {}

    // The player's muted flag and the pipeline's, which drops sound before decoding it.
    void setAudioMuted(bool muted) {
        audioPlayer.setMuted(muted);
        pipeline.setAudioMutedFlag(muted);
    }

    const std::shared_ptr<platform::AudioSystem> audio;
    const std::shared_ptr<OpenGLVideoRenderer> renderer;
    stream::OpusAudioPlayer audioPlayer;
    StreamMediaPipeline pipeline;
};

}  // namespace viewer
