#pragma once

// What the user does over the video view, turned into the packets the host's input injector
// reads: pointer moves (coalesced per transport), buttons with their held mask and epoch, line
// and precise scrolling, magnify gestures and keys. It knows no Qt event: the functions of
// StreamInputEvents.h take Qt's events apart and call it.
//
// Positions are in the view's points with the origin at its top left, as Qt gives them.
// Modifiers are event flags (platform::kEventFlag...).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/Clock.h"

namespace viewer {

struct ViewPoint {
    double x = 0;
    double y = 0;

    bool operator==(const ViewPoint&) const = default;
};

// The part of the view the picture occupies, in points, origin at the view's top left.
struct VideoRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Left and top edges inside, right and bottom edges outside.
    bool contains(ViewPoint point) const;

    bool operator==(const VideoRect&) const = default;
};

// The picture of `videoWidth` × `videoHeight` aspect-fitted into a view of `viewWidth` ×
// `viewHeight` points at `scale` device pixels per point, centred with bars on two sides. The
// view's size in pixels is rounded and at least 1 × 1; the fitted size is not rounded.
VideoRect renderedVideoRect(double viewWidth, double viewHeight, double scale, double videoWidth,
                            double videoHeight);

struct NormalizedPoint {
    uint16_t nx = 0;  // 0 at the picture's left edge, 65535 at its right edge
    uint16_t ny = 0;  // 0 at its top edge, 65535 at its bottom edge
    bool inside = false;

    bool operator==(const NormalizedPoint&) const = default;
};

// Points outside the picture are clamped to its edges.
NormalizedPoint normalizedCoords(ViewPoint point, const VideoRect& rect);

// A wheel's amount in lines: 0 stays 0, anything else is rounded and kept within 1 … 120 in
// magnitude, with its sign.
int16_t roundLineAwayFromZero(double lines);

// The event flags a key event carries to the host: the seven flag bits of modifiers and
// keypad, and for the arrows and the navigation keys (home, end, page up and down, forward
// delete) the keypad and function bits always.
uint32_t keyEventFlagsToSend(uint16_t macKeyCode, uint32_t flags);

// A one-shot timer on the thread of the events.
class InputTimer {
public:
    virtual ~InputTimer() = default;
    // Arms the timer from now, replacing an earlier arming.
    virtual void start(std::chrono::nanoseconds delay) = 0;
    virtual void cancel() = 0;
};

using MakeInputTimer = std::function<std::unique_ptr<InputTimer>(std::function<void()> fire)>;

// Qt's precise timers; their resolution is a millisecond, so a delay is rounded up to one.
MakeInputTimer qtInputTimers();

class StreamInputTranslator {
public:
    // What the translator reads of its session at each event.
    struct SessionState {
        bool present = false;  // without a session every packet is built and dropped
        bool relativeMouseLocked = false;
        bool udpActive = false;
    };

    struct Session {
        std::function<SessionState()> state;
        // The session's packet writer.
        std::function<void(std::span<const uint8_t>)> sendBinary;
        // Pushes the local clipboard to the host when it changed since the last push.
        std::function<void()> sendLocalClipboard;
        // Gives the view the keyboard focus; called at every button press and release.
        std::function<void()> takeFocus;
        // A move in absolute mode crossed the picture's edge: the view shows the host's cursor
        // inside it and the arrow outside.
        std::function<void(bool insideVideo)> pointerInsideVideoChanged;
    };

    StreamInputTranslator(Session session, base::Clock& clock = base::Clock::system(),
                          MakeInputTimer makeTimer = qtInputTimers());
    ~StreamInputTranslator();
    StreamInputTranslator(const StreamInputTranslator&) = delete;
    StreamInputTranslator& operator=(const StreamInputTranslator&) = delete;

    // The view's size in points, its device pixels per point, and the decoded video's size.
    void setViewGeometry(double width, double height, double scale);
    void setVideoSize(double width, double height);
    VideoRect renderedVideoRect() const;
    NormalizedPoint normalizedCoords(ViewPoint point) const;

    // While set and the session is in relative mouse lock, a move's delta is its offset from
    // this point (where the pointer is warped back to), so that the warp's own move sends
    // nothing; otherwise it is the offset from the previous position.
    void setRelativeOrigin(std::optional<ViewPoint> origin);

    // A pointer move over the view.
    void pointerMoved(ViewPoint position, uint32_t flags);
    // A press or release of a wire button (0 left, 1 right, 2 and up the others), with the
    // press's click count.
    void button(uint8_t button, bool down, int clickCount, ViewPoint position, uint32_t flags);
    // A wheel turn in whole lines (notches); positive is up and left.
    void wheelLines(double dx, double dy, ViewPoint position, uint32_t flags);
    // A precise scroll in points with the wire's phase and momentum codes.
    void preciseScroll(double dx, double dy, uint8_t phase, uint8_t momentum, ViewPoint position,
                       uint32_t flags);
    // A change of magnification (0.1 is 10 % larger) with the wire's phase code.
    void magnify(double magnification, uint8_t phase, ViewPoint position, uint32_t flags);
    void smartMagnify(ViewPoint position, uint32_t flags);

    // A key of X keycode `xKeycode`; auto-repeated presses go as presses, auto-repeated
    // releases not at all. Keys without a place on the wire's keyboard are dropped.
    void forwardKeyEvent(uint8_t xKeycode, bool down, bool autoRepeat, uint32_t flags);
    void forwardCGKeyEvent(uint16_t macKeyCode, bool down, uint32_t flags);

    // Forgets everything held or pending, without sending anything: the caller tells the host
    // to release all inputs.
    void resetInputStateOnBlur();

    uint8_t heldButtonsMask() const { return heldButtons_; }
    bool pointerInsideVideo() const { return pointerInsideVideo_; }

private:
    struct PendingMove {
        uint16_t nx = 0;
        uint16_t ny = 0;
        double dx = 0;
        double dy = 0;
        uint8_t buttons = 0;
        uint8_t mods = 0;
    };
    struct SentMove {
        uint16_t nx = 0;
        uint16_t ny = 0;
        uint8_t buttons = 0;
        uint8_t mods = 0;

        bool operator==(const SentMove&) const = default;
    };

    SessionState state() const;
    void send(std::span<const uint8_t> packet);
    void emitMovePacket(const PendingMove& move);
    void fireTrailingMove();
    void flushPreciseScrollPacket(bool forceEvenIfZero);

    Session session_;
    base::Clock& clock_;
    std::unique_ptr<InputTimer> trailingMoveTimer_;
    std::unique_ptr<InputTimer> trailingScrollTimer_;
    bool moveTimerArmed_ = false;
    bool scrollTimerArmed_ = false;

    double viewWidth_ = 0;
    double viewHeight_ = 0;
    double scale_ = 2;
    double videoWidth_ = 1920;
    double videoHeight_ = 1080;
    std::optional<ViewPoint> lastPosition_;
    std::optional<ViewPoint> relativeOrigin_;
    bool pointerInsideVideo_ = false;

    std::optional<base::Clock::TimePoint> lastMoveSentTime_;
    std::optional<SentMove> lastSentMove_;
    std::optional<PendingMove> pendingMove_;

    double pendingScrollDx_ = 0;
    double pendingScrollDy_ = 0;
    uint16_t pendingScrollNx_ = 0;
    uint16_t pendingScrollNy_ = 0;
    uint8_t pendingScrollPhase_ = 0;
    uint8_t pendingScrollMomentum_ = 0;
    uint8_t pendingScrollMods_ = 0;
    bool scrollGestureActive_ = false;
    std::optional<base::Clock::TimePoint> lastScrollEventTime_;

    uint8_t heldButtons_ = 0;
    uint8_t buttonEpoch_ = 0;
};

}  // namespace viewer
