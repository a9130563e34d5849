#pragma once

#include "platform/VideoPicture.h"

namespace viewer {

using VideoPicture = platform::VideoPicture;
using SharedVideoPicture = platform::SharedVideoPicture;

// What the decoder hands its pictures to: the renderer of the video view.
class VideoPictureSink {
public:
    virtual ~VideoPictureSink() = default;
    // The newest decoded picture; called on the decoding thread.
    virtual void deliver(SharedVideoPicture picture) = 0;
    // Forget every picture (a new connection begins); called on the decoding thread.
    virtual void reset() = 0;
};

}  // namespace viewer
