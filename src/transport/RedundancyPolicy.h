#pragma once

namespace transport {

// What a frame is, as far as its protection goes.
enum class FrameClass { config, sound, keyVideo, droppableVideo, referenceVideo };

struct Redundancy {
    double ratio = 0;  // parity shards wanted per data shard
    int minParity = 0;
    bool operator==(const Redundancy&) const = default;
};

// The protection of a frame, from its class and the session's last loss report (loss in
// thousandths, longest run of lost shards) as it stood when the frame got its id.
Redundancy redundancyFor(FrameClass frameClass, bool hasFeedback, int lossPermille, int maxBurst);

}  // namespace transport
