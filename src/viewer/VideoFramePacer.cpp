/*
 * Turns the times of a window's frames into a start delay for a waiting picture. Request to begin
 * gives a lead, begin to swap gives a cost, and end to end shows whether frames keep to the
 * refresh grid. Each step needs the time stored by an earlier one and adds no sample without it.
 * One mutex guards all of this state.
 */
#include "viewer/VideoFramePacer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace viewer {

void VideoFramePacer::Samples::add(double value) {
    values[next] = value;
    next = (next + 1) % kHistory;
    count = std::min(count + 1, kHistory);
}

double VideoFramePacer::Samples::upperQuartile() const {
    if (count == 0)
        return 0;
    std::array<double, kHistory> sorted = values;
    std::sort(sorted.begin(), sorted.begin() + std::ptrdiff_t(count));
    // Sixteen samples give index 12, the thirteenth smallest; a single sample gives index 0.
    return sorted[std::min(count - 1, count * 3 / 4)];
}

VideoFramePacer::VideoFramePacer(double refreshPeriod) : period_(refreshPeriod) {}

void VideoFramePacer::setRefreshPeriod(double seconds) {
    std::lock_guard lock(lock_);
    if (seconds > 0)
        period_ = seconds;
}

double VideoFramePacer::refreshPeriod() const {
    std::lock_guard lock(lock_);
    return period_;
}

void VideoFramePacer::frameRequested(double now) {
    std::lock_guard lock(lock_);
    if (!requestedAt_)
        requestedAt_ = now;
}

void VideoFramePacer::frameBegan(double now) {
    std::lock_guard lock(lock_);
    if (requestedAt_)
        leads_.add(std::max(0.0, now - *requestedAt_));
    // Cleared at each begin, so a request made during this frame counts towards the next one.
    requestedAt_.reset();
    beganAt_ = now;
}

void VideoFramePacer::frameSwapped(double now) {
    std::lock_guard lock(lock_);
    if (beganAt_)
        costs_.add(std::max(0.0, now - *beganAt_));
}

void VideoFramePacer::frameEnded(double now) {
    std::lock_guard lock(lock_);
    if (lastEnd_) {
        // The distance is taken to the nearer grid point: with a 16 ms period, ends 31.5 ms apart
        // have phase 15.5 and lie 0.5 ms off.
        const double phase = std::fmod(std::max(0.0, now - *lastEnd_), period_);
        onGrid_[gridNext_] = std::min(phase, period_ - phase) <= kGridTolerance;
        gridNext_ = (gridNext_ + 1) % kHistory;
        gridCount_ = std::min(gridCount_ + 1, kHistory);
    }
    lastEnd_ = now;
    beganAt_.reset();
}

bool VideoFramePacer::frameInFlight(double now) const {
    std::lock_guard lock(lock_);
    return beganAt_ && now - *beganAt_ < kStaleFrame;
}

bool VideoFramePacer::paced() const {
    std::lock_guard lock(lock_);
    return pacedLocked();
}

// Three quarters of a full history: a frame now and then that some other work held up does not
// end the pacing, a window without a vertical blank never reaches it.
bool VideoFramePacer::pacedLocked() const {
    if (gridCount_ < kHistory)
        return false;
    const auto onGrid = std::count(onGrid_.begin(), onGrid_.end(), true);
    return std::size_t(onGrid) * 4 >= kHistory * 3;
}

double VideoFramePacer::delayForWaitingPicture(double now) const {
    std::lock_guard lock(lock_);
    if (!lastEnd_ || !pacedLocked() || now - *lastEnd_ > kGridReach)
        return 0;
    // With a 16 ms period, a 2 ms lead and a 3 ms cost, the start falls 10.25 ms after the last
    // end.
    const double latestStart =
        *lastEnd_ + period_ - leads_.upperQuartile() - costs_.upperQuartile() - kMargin;
    return std::max(0.0, latestStart - now);
}

}  // namespace viewer
