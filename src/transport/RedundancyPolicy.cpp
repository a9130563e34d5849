/*
 * Looks up a frame's parity in a fixed table for its class. Each class has one entry for sessions
 * without feedback, then steps tested from the heaviest loss down, so the first match is the
 * strongest that applies.
 */
#include "transport/RedundancyPolicy.h"

#include <algorithm>

namespace transport {

Redundancy redundancyFor(FrameClass frameClass, bool hasFeedback, int L, int B) {
    switch (frameClass) {
        case FrameClass::config:
            if (!hasFeedback) return {0.4, 2};
            if (L >= 120) return {0.6, 4};
            if (L >= 5) return {0.4, 2};
            return {0.2, 1};
        case FrameClass::sound:
            if (!hasFeedback) return {0.35, 1};
            if (L >= 120) return {0.6, 3};
            if (L >= 50 || B >= 2) return {0.45, 2};
            if (L >= 5 || B >= 1) return {0.25, 1};
            return {0, 0};
        case FrameClass::keyVideo:
            // With L 60 and B 3 the first two loss steps fail, but the run of 3 selects {0.55, 5}.
            if (!hasFeedback) return {0.4, 2};
            if (L >= 220) return {0.85, 7};
            if (L >= 150) return {0.7, 6};
            if (L >= 80 || B >= 3) return {0.55, 5};
            if (L >= 30 || B >= 2) return {0.38, 3};
            if (L >= 5 || B >= 1) return {0.25, 2};
            return {0.15, 1};
        case FrameClass::droppableVideo:
            if (!hasFeedback) return {0.12, 1};
            // L 100 gives a ratio of 0.16, and from 188 up it stays at 0.3. With L 0 and B 1 the
            // ratio is 0, leaving the minimum of one.
            if (L >= 5 || B >= 1) return {std::min(1.6 * L / 1000.0, 0.3), 1};
            return {0, 0};
        case FrameClass::referenceVideo:
            if (!hasFeedback) return {0.2, 1};
            if (L >= 210) return {0.75, 5};
            if (L >= 130) return {0.58, 4};
            if (L >= 70 || B >= 3) return {0.42, 3};
            if (L >= 30 || B >= 2) return {0.28, 2};
            if (L >= 10) return {0.16, 1};
            return {0.08, 1};
    }
    return {};
}

}  // namespace transport
