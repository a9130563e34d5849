#pragma once

#include <optional>

#include "platform/VideoFrame.h"

namespace host {

// Captured pictures on their way into an encoder that takes one at a time: while the encoder
// works on one, only the newest of those that arrived meanwhile waits, so that a slow picture
// delays at most the one after it instead of every picture behind it. Not thread-safe: its
// owner holds a lock around it.
class EncoderFeed {
public:
    struct Picture {
        platform::SharedImage image;
        double capturedSec = 0;
        bool forceKeyFrame = false;
    };

    struct Offered {
        std::optional<Picture> submitNow;  // the encoder was idle: it works on this one now
        bool replacedWaiting = false;      // a waiting picture gave way to this one
    };

    // A captured picture. When the encoder is busy it waits, in place of the one that waited;
    // a key frame asked for by the one it replaces is asked for by it.
    Offered offer(Picture picture);
    // The encoder answered the picture it worked on: the waiting one to submit next (the
    // encoder is then busy with it), or none and the encoder is idle.
    std::optional<Picture> answered();
    // A new encoder, or none: idle, and nothing waits.
    void reset();

    bool busy() const { return busy_; }

private:
    bool busy_ = false;
    std::optional<Picture> waiting_;
};

}  // namespace host
