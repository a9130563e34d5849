#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

namespace viewer {

// When the window should begin the frame that draws a waiting picture.
//
// Under a swap that waits for the display's refresh, a frame begun anywhere between one refresh
// and the latest start that still makes the next one reaches the screen at that next refresh,
// and holds the render loop until then. A picture that comes while a frame is under way would be
// drawn as soon as that frame ends, right at a refresh, and so reach the screen a whole period
// later; by then a newer picture has usually come, and every later picture waits behind the
// frame the same way. So once the window's frames are seen to end on the refresh grid, the frame
// for a picture that waited through the frame before begins at the latest start that still
// makes the next refresh, or as soon as a newer picture comes, whichever is first. Without that
// grid (no vertical blank to wait for), or when the last frame ended long ago, it begins at
// once; a picture that comes with no frame under way is always drawn at once.
//
class VideoFramePacer {
public:
    static constexpr std::size_t kHistory = 16;
    // Frame ends this close to a whole number of periods apart count as on the grid.
    static constexpr double kGridTolerance = 0.001;
    // Taken off the latest start on top of a long recent frame: the one that three quarters of
    // the recent ones do not exceed. (The longest would let one frame that other work held up
    // pull every start forward again.)
    static constexpr double kMargin = 0.00075;
    static constexpr double kStaleFrame = 0.1;
    // The grid of the last frame's end is trusted this far ahead.
    static constexpr double kGridReach = 0.1;

    explicit VideoFramePacer(double refreshPeriod = 1.0 / 60);

    void setRefreshPeriod(double seconds);
    double refreshPeriod() const;

    // A frame was asked for (the first request before the frame begins counts).
    void frameRequested(double now);
    // The window's frame began synchronising (the part that draws the video), its swap
    // returned, it ended.
    void frameBegan(double now);
    void frameSwapped(double now);
    void frameEnded(double now);

    // Between the start of a frame's synchronisation and its end; a frame whose end was never
    // noted counts as ended after kStaleFrame.
    bool frameInFlight(double now) const;
    // Most recent frames ended on the refresh grid.
    bool paced() const;
    // How long from `now` the frame for a picture that came while the last frame was under way
    // is to be asked for; 0 means at once (also once its latest start has passed).
    double delayForWaitingPicture(double now) const;

private:
    struct Samples {
        std::array<double, kHistory> values{};
        std::size_t count = 0;
        std::size_t next = 0;
        void add(double value);
        double upperQuartile() const;
    };

    bool pacedLocked() const;

    mutable std::mutex lock_;
    double period_;
    std::optional<double> requestedAt_;
    std::optional<double> beganAt_;
    std::optional<double> lastEnd_;
    Samples leads_;  // request to the start of synchronisation
    Samples costs_;  // start of synchronisation to the return of the swap
    std::array<bool, kHistory> onGrid_{};
    std::size_t gridCount_ = 0;
    std::size_t gridNext_ = 0;
};

}  // namespace viewer
