/*
 * Turns input over the video view into packets for the session, with positions scaled to 0 to
 * 65535 across the picture inside its bars. Absolute moves and precise scrolls can come faster
 * than they should be sent, so their distance gathers in pending state until the next packet is
 * due or a one-shot timer sends the remainder. A button event first settles the pending move,
 * which keeps positions and clicks in order. Buttons, keys, notched wheel turns and gestures go
 * out directly, and losing focus clears the gathered state.
 */
#include "viewer/StreamInputTranslator.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketCodes.h"
#include "stream/StreamPacketsFromViewer.h"

namespace viewer {

namespace {

using stream::kMomentumBegan;
using stream::kMomentumEnded;
using stream::kPhaseBegan;
using stream::kPhaseCancelled;
using stream::kPhaseEnded;
using stream::kPhaseMayBegin;

// The least time between two pointer moves: dragging and plain moves over the datagram path,
// and everything over the WebSocket.
constexpr std::chrono::microseconds kMoveIntervalUdpDragging{2000};
constexpr std::chrono::microseconds kMoveIntervalUdp{4000};
constexpr std::chrono::microseconds kMoveIntervalWebSocket{6000};
// Lower limit of the timer's wait, for a move that arrives when its interval is almost over.
constexpr std::chrono::nanoseconds kMinTrailingMoveDelay{500'000};

constexpr auto kTrailingScrollDelay = std::chrono::milliseconds(3);
// A precise scroll later than this after the previous one is flushed at once.
constexpr std::chrono::milliseconds kScrollCoalesceWindow{150};
// Distance still pending under an old phase goes out before a new phase's distance.
constexpr double kScrollPhaseFlushThreshold = 0.03;
// Precise distances travel as whole sixteenths of a point: 2.5 points are sent as 40, and the
// limit of 30000 units is 1875 points.
constexpr double kScrollUnitsPerPoint = 16;
constexpr int kScrollUnitLimit = 30000;
constexpr uint8_t kScrollFlagsPrecise =
    stream::kScrollFlagContinuous | stream::kScrollFlagPhases | stream::kScrollFlagSixteenths;

// These limits stay within the signed 16-bit range, so the casts after clamping cannot overflow.
constexpr int kDeltaLimit = 32000;
constexpr int kMagnifyLimit = 30000;
constexpr int kLineLimit = 120;
constexpr uint8_t kMaskedButtons = 8;
constexpr uint8_t kCompactShift = 0x01;

// Other flag bits are removed before a key event is sent.
constexpr uint32_t kKeyFlagsSent = platform::kEventFlagCapsLock | platform::kEventFlagShift |
                                   platform::kEventFlagControl | platform::kEventFlagOption |
                                   platform::kEventFlagCommand | platform::kEventFlagNumericPad |
                                   platform::kEventFlagFunction;
constexpr uint16_t kMacKeyV = 9;
constexpr uint16_t kNavigationKeys[] = {115, 116, 117, 119, 121, 123, 124, 125, 126};

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3; 40000 with a limit of 32000 gives
// 32000. The limit must not exceed 32767.
int16_t clampedRound(double value, int limit) {
    return static_cast<int16_t>(std::clamp<double>(std::round(value), -limit, limit));
}

// Positions beyond an edge are held at it: -0.1 gives 0, 0.5 gives 32768 and 1.2 gives 65535.
uint16_t normalize(double fraction) {
    return static_cast<uint16_t>(std::round(std::clamp(fraction, 0.0, 1.0) * 65535));
}

// A one-shot timer on Qt's event loop, so it fires only while the loop of its thread runs.
// Starting it again replaces the earlier deadline.
class QtInputTimer : public InputTimer {
public:
    explicit QtInputTimer(std::function<void()> fire) {
        timer_.setSingleShot(true);
        // Qt's default coarse timers may be off by some percent to save wakeups; waits of a few
        // milliseconds need the precise kind.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
    }

    void start(std::chrono::nanoseconds delay) override {
        // QTimer counts whole milliseconds. Rounding down would make 0.5 ms a wait of 0 and send
        // before the interval is over; rounding up makes it 1.
        timer_.start(std::chrono::ceil<std::chrono::milliseconds>(delay));
    }

    void cancel() override { timer_.stop(); }

private:
    QTimer timer_;
};

}  // namespace

bool VideoRect::contains(ViewPoint point) const {
    // The left and top edges belong to the picture, the right and bottom ones do not, so
    // rectangles side by side would share no point.
    return point.x >= x && point.x < x + width && point.y >= y && point.y < y + height;
}

VideoRect renderedVideoRect(double viewWidth, double viewHeight, double scale, double videoWidth,
                            double videoHeight) {
    // The fit is made in whole device pixels and divided by the scale at the end. The minimum of 1
    // keeps an empty view or a video of unknown size from causing a division by zero.
    const double W = std::max(std::round(viewWidth * scale), 1.0);
    const double H = std::max(std::round(viewHeight * scale), 1.0);
    const double w = std::max(videoWidth, 1.0);
    const double h = std::max(videoHeight, 1.0);
    double fw = 0;
    double fh = 0;
    // A view narrower in proportion than the video is filled in width, with bars above and below;
    // otherwise it is filled in height. An 800 by 600 view at scale 2 with 1920 by 1080 video has
    // W 1600 and H 1200, hence fw 1600 and fh 900, and the result is x 0, y 75, width 800, height
    // 450.
    if (W / H < w / h) {
        fw = W;
        fh = W / (w / h);
    } else {
        fh = H;
        fw = (w / h) * H;
    }
    // The bars are equal on both sides, so the top-left origin gives the same offsets as a
    // bottom-left one.
    return VideoRect{.x = (W - fw) * 0.5 / scale,
                     .y = (H - fh) * 0.5 / scale,
                     .width = fw / scale,
                     .height = fh / scale};
}

NormalizedPoint normalizedCoords(ViewPoint point, const VideoRect& rect) {
    // In a picture at y 75 with height 450, a point at y 300 gives 0.5 and thus 32768. A point at
    // y 30 lies in the bar and gives 0, the top edge, so callers must look at `inside` to tell the
    // two apart.
    const double u = (point.x - rect.x) / std::max(rect.width, 1.0);
    const double v = (point.y - rect.y) / std::max(rect.height, 1.0);
    return NormalizedPoint{.nx = normalize(u), .ny = normalize(v), .inside = rect.contains(point)};
}

int16_t roundLineAwayFromZero(double lines) {
    if (lines == 0)
        return 0;
    // The lower bound of 1 keeps a slight turn from vanishing: 0.2 gives 1, -0.2 gives -1, 2.5
    // gives 3 and 500 gives 120.
    const double magnitude = std::clamp<double>(std::round(std::abs(lines)), 1, kLineLimit);
    return static_cast<int16_t>(lines < 0 ? -magnitude : magnitude);
}

uint32_t keyEventFlagsToSend(uint16_t macKeyCode, uint32_t flags) {
    uint32_t sent = flags & kKeyFlagsSent;
    // These keys get both flags whatever the caller passed, so this comes after the mask.
    if (std::ranges::find(kNavigationKeys, macKeyCode) != std::end(kNavigationKeys))
        sent |= platform::kEventFlagNumericPad | platform::kEventFlagFunction;
    return sent;
}

MakeInputTimer qtInputTimers() {
    return [](std::function<void()> fire) -> std::unique_ptr<InputTimer> {
        return std::make_unique<QtInputTimer>(std::move(fire));
    };
}

StreamInputTranslator::StreamInputTranslator(Session session, base::Clock& clock,
                                             MakeInputTimer makeTimer)
    : session_(std::move(session)), clock_(clock) {
    // Both timers are made once and reused. Their callbacks hold `this`, which is why the
    // destructor cancels them.
    trailingMoveTimer_ = makeTimer([this] { fireTrailingMove(); });
    trailingScrollTimer_ = makeTimer([this] {
        scrollTimerArmed_ = false;
        flushPreciseScrollPacket(false);
    });
}

StreamInputTranslator::~StreamInputTranslator() {
    trailingMoveTimer_->cancel();
    trailingScrollTimer_->cancel();
}

void StreamInputTranslator::setViewGeometry(double width, double height, double scale) {
    viewWidth_ = width;
    viewHeight_ = height;
    // The picture's rectangle is divided by the scale, so zero or a negative value must not get
    // through.
    scale_ = scale > 0 ? scale : 2;
}

void StreamInputTranslator::setVideoSize(double width, double height) {
    videoWidth_ = width;
    videoHeight_ = height;
}

VideoRect StreamInputTranslator::renderedVideoRect() const {
    return viewer::renderedVideoRect(viewWidth_, viewHeight_, scale_, videoWidth_, videoHeight_);
}

NormalizedPoint StreamInputTranslator::normalizedCoords(ViewPoint point) const {
    return viewer::normalizedCoords(point, renderedVideoRect());
}

void StreamInputTranslator::setRelativeOrigin(std::optional<ViewPoint> origin) {
    // While the mouse is locked, moves are measured from this fixed point instead of from the
    // previous position; without one they are measured from the previous position there too.
    relativeOrigin_ = origin;
}

StreamInputTranslator::SessionState StreamInputTranslator::state() const {
    return session_.state ? session_.state() : SessionState{};
}

void StreamInputTranslator::send(std::span<const uint8_t> packet) {
    // Without a session the packet is dropped, not queued. The callers' own state, such as held
    // buttons, changes all the same.
    if (state().present && session_.sendBinary)
        session_.sendBinary(packet);
}

void StreamInputTranslator::pointerMoved(ViewPoint position, uint32_t flags) {
    const SessionState session = state();
    const uint8_t mods = stream::encodeCompactModFlags(flags);
    // The first move has no earlier position and starts from its own, so its distance is zero.
    const ViewPoint from = session.present && session.relativeMouseLocked && relativeOrigin_
                               ? *relativeOrigin_
                               : lastPosition_.value_or(position);
    lastPosition_ = position;
    const double deltaX = position.x - from.x;
    const double deltaY = position.y - from.y;

    // Locked moves carry distance only: they are sent at once, with no rate limit and no test
    // against the picture. One that rounds to zero on both axes sends nothing.
    if (session.present && session.relativeMouseLocked) {
        const int16_t dx = clampedRound(deltaX, kDeltaLimit);
        const int16_t dy = clampedRound(deltaY, kDeltaLimit);
        if (dx == 0 && dy == 0)
            return;
        send(stream::buildRelativeMove(
            {.dx = dx, .dy = dy, .buttons = heldButtons_, .modifiers = mods}));
        return;
    }

    const NormalizedPoint point = normalizedCoords(position);
    // Reported on crossing the edge only, not for every move.
    if (point.inside != pointerInsideVideo_) {
        pointerInsideVideo_ = point.inside;
        if (session_.pointerInsideVideoChanged)
            session_.pointerInsideVideoChanged(point.inside);
    }
    // Outside the picture, moves go only while dragging.
    if (!point.inside && heldButtons_ == 0)
        return;

    // With no session the slowest interval applies, the same as for the WebSocket.
    const std::chrono::nanoseconds interval = !session.present || !session.udpActive
                                                  ? kMoveIntervalWebSocket
                                              : heldButtons_ != 0 ? kMoveIntervalUdpDragging
                                                                  : kMoveIntervalUdp;
    const auto now = clock_.now();
    const bool due = !lastMoveSentTime_ || now - *lastMoveSentTime_ >= interval;
    // The newest position replaces the pending one while distances add up. At the 4 ms interval,
    // after a packet at 0 ms, moves of 3 at 1 ms and 2 at 2 ms become one packet with the second
    // position and a distance of 5.
    PendingMove move{.nx = point.nx,
                     .ny = point.ny,
                     .dx = (pendingMove_ ? pendingMove_->dx : 0) + deltaX,
                     .dy = (pendingMove_ ? pendingMove_->dy : 0) + deltaY,
                     .buttons = heldButtons_,
                     .mods = mods};
    if (due) {
        // The packet sent now contains the pending distance, so the timer has nothing left to do.
        trailingMoveTimer_->cancel();
        moveTimerArmed_ = false;
        emitMovePacket(move);
        return;
    }
    pendingMove_ = move;
    // The timer is armed by the first move held back and not restarted by later ones; otherwise
    // steady motion could put the packet off again and again.
    if (!moveTimerArmed_) {
        // lastMoveSentTime_ has a value here, since an empty one makes the move due.
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            interval - (now - *lastMoveSentTime_));
        moveTimerArmed_ = true;
        trailingMoveTimer_->start(std::max(wait, kMinTrailingMoveDelay));
    }
}

void StreamInputTranslator::fireTrailingMove() {
    moveTimerArmed_ = false;
    if (pendingMove_)
        emitMovePacket(*pendingMove_);
}

void StreamInputTranslator::emitMovePacket(const PendingMove& move) {
    const int16_t dx = clampedRound(move.dx, kDeltaLimit);
    const int16_t dy = clampedRound(move.dy, kDeltaLimit);
    const SentMove sent{.nx = move.nx, .ny = move.ny, .buttons = move.buttons, .mods = move.mods};
    pendingMove_.reset();
    // A move that changes nothing is dropped and leaves the send time as it was, so it does not
    // delay the next real one. A changed button or modifier is enough to send it.
    if (dx == 0 && dy == 0 && lastSentMove_ == sent)
        return;
    lastMoveSentTime_ = clock_.now();
    lastSentMove_ = sent;
    send(stream::buildPointerMove({.x = move.nx,
                                   .y = move.ny,
                                   .delta = stream::PointerDelta{.dx = dx, .dy = dy},
                                   .buttons = move.buttons,
                                   .modifiers = move.mods,
                                   .buttonEpoch = buttonEpoch_}));
}

void StreamInputTranslator::button(uint8_t button, bool down, int clickCount, ViewPoint position,
                                   uint32_t flags) {
    if (session_.takeFocus)
        session_.takeFocus();
    lastPosition_ = position;
    const NormalizedPoint point = normalizedCoords(position);
    const SessionState session = state();
    // A press on the bars is ignored, but a release there still goes out; otherwise a drag that
    // ends outside the picture would leave the button held. In locked mode the position does not
    // matter.
    if (down && !point.inside && !(session.present && session.relativeMouseLocked))
        return;
    const uint8_t mods = stream::encodeCompactModFlags(flags);
    // The mask has one bit for each of buttons 0 to 7. A higher button is still sent, without a
    // bit in the mask.
    const uint8_t bit = button < kMaskedButtons ? static_cast<uint8_t>(1u << button) : 0;

    // Stopped first, so the held-back move cannot go out by itself after the button packet.
    trailingMoveTimer_->cancel();
    moveTimerArmed_ = false;
    if (pendingMove_) {
        PendingMove pending = *pendingMove_;
        pendingMove_.reset();
        // A release makes the pending move stale; a press goes where the move was heading.
        if (down) {
            pending.nx = point.nx;
            pending.ny = point.ny;
            pending.buttons = heldButtons_;
            pending.mods = mods;
            // Sent with the buttons held before the press and at the place of the press, so the
            // pointer is already there when the button goes down. The gathered distance is kept.
            emitMovePacket(pending);
        }
    }

    if (down)
        heldButtons_ |= bit;
    else
        heldButtons_ &= static_cast<uint8_t>(~bit);
    // Raised after the pending move went out and before the button packet is built: earlier moves
    // carry the old number, the button and the moves after it the new one.
    ++buttonEpoch_;
    // The mask already includes this change. The click count has to fit a byte, so 0 becomes 1 and
    // 300 becomes 255.
    send(stream::buildMouseButton(
        {.button = button,
         .down = down,
         .clickCount = static_cast<uint8_t>(std::clamp(clickCount, 1, 255)),
         .x = point.nx,
         .y = point.ny,
         .modifiers = mods,
         .buttons = heldButtons_,
         .buttonEpoch = buttonEpoch_}));
}

void StreamInputTranslator::wheelLines(double dx, double dy, ViewPoint position, uint32_t flags) {
    const NormalizedPoint point = normalizedCoords(position);
    uint8_t mods = stream::encodeCompactModFlags(flags);
    const int16_t lineX = roundLineAwayFromZero(dx);
    const int16_t lineY = roundLineAwayFromZero(dy);
    if (lineX == 0 && lineY == 0)
        return;
    // Shift turns a vertical wheel sideways on the host; a turn that is already sideways must
    // not be turned back.
    if (lineY == 0)
        mods &= static_cast<uint8_t>(~kCompactShift);
    // Sent at once, without phases or the flags of a precise scroll; the pending precise distance
    // is not touched.
    send(stream::buildScrollWheel({.dx = lineX,
                                   .dy = lineY,
                                   .x = point.nx,
                                   .y = point.ny,
                                   .flags = uint8_t{0},
                                   .phases = stream::ScrollPhases{},
                                   .modifiers = mods}));
}

void StreamInputTranslator::preciseScroll(double dx, double dy, uint8_t phase, uint8_t momentum,
                                          ViewPoint position, uint32_t flags) {
    const NormalizedPoint point = normalizedCoords(position);
    const uint8_t mods = stream::encodeCompactModFlags(flags);
    const auto now = clock_.now();
    const auto previous = lastScrollEventTime_;
    lastScrollEventTime_ = now;

    // The edges of a gesture are sent without waiting, so they are neither delayed nor merged with
    // the updates around them.
    const bool immediate = momentum == kMomentumBegan || momentum == kMomentumEnded ||
                           phase == kPhaseBegan || phase == kPhaseEnded ||
                           phase == kPhaseCancelled || phase == kPhaseMayBegin;
    // This has to happen before the pending phase is overwritten below, or the old distance would
    // be sent under the new phase.
    if ((phase != pendingScrollPhase_ || momentum != pendingScrollMomentum_) &&
        (std::abs(pendingScrollDx_) >= kScrollPhaseFlushThreshold ||
         std::abs(pendingScrollDy_) >= kScrollPhaseFlushThreshold))
        flushPreciseScrollPacket(false);

    pendingScrollDx_ += dx;
    pendingScrollDy_ += dy;
    pendingScrollNx_ = point.nx;
    pendingScrollNy_ = point.ny;
    pendingScrollPhase_ = phase;
    pendingScrollMomentum_ = momentum;
    pendingScrollMods_ = mods;

    // Only updates within a running gesture are gathered. The first one starts the timer and later
    // ones do not extend it, so updates at 0, 1 and 2 ms leave together at about 3 ms.
    if (!immediate && scrollGestureActive_ && previous &&
        now - *previous <= kScrollCoalesceWindow) {
        if (!scrollTimerArmed_) {
            scrollTimerArmed_ = true;
            trailingScrollTimer_->start(kTrailingScrollDelay);
        }
        return;
    }
    if (phase == kPhaseEnded || phase == kPhaseCancelled) {
        scrollGestureActive_ = false;
        // Forced because the end must be sent even with no distance left. The remainder is then
        // cleared so that it cannot leak into the next gesture.
        flushPreciseScrollPacket(true);
        pendingScrollDx_ = 0;
        pendingScrollDy_ = 0;
        return;
    }
    // Everything but the end of momentum opens the gesture, so updates that come without a began
    // phase are gathered from the second one on.
    scrollGestureActive_ = momentum != kMomentumEnded;
    flushPreciseScrollPacket(true);
    if (momentum == kMomentumEnded) {
        pendingScrollDx_ = 0;
        pendingScrollDy_ = 0;
    }
}

void StreamInputTranslator::flushPreciseScrollPacket(bool forceEvenIfZero) {
    // Whoever flushes does the timer's work too; left armed, it would fire for distance that has
    // already been sent.
    trailingScrollTimer_->cancel();
    scrollTimerArmed_ = false;
    const double qx = std::round(pendingScrollDx_ * kScrollUnitsPerPoint);
    const double qy = std::round(pendingScrollDy_ * kScrollUnitsPerPoint);
    // Rounding to the nearest unit can leave a negative rest: 0.1 point is 1.6 units, 2 are sent,
    // and -0.025 point is carried over. Past the limit, 2000 points are 32000 units; 30000 are
    // sent and 125 points remain.
    const double sentX = std::clamp<double>(qx, -kScrollUnitLimit, kScrollUnitLimit);
    const double sentY = std::clamp<double>(qy, -kScrollUnitLimit, kScrollUnitLimit);
    // What was not sent, below a sixteenth or past the limit, stays for the next packet.
    pendingScrollDx_ -= sentX / kScrollUnitsPerPoint;
    pendingScrollDy_ -= sentY / kScrollUnitsPerPoint;
    // A distance that rounds to nothing stays pending in full, as zero was subtracted above.
    if (qx == 0 && qy == 0 && !forceEvenIfZero)
        return;
    send(stream::buildScrollWheel(
        {.dx = static_cast<int16_t>(sentX),
         .dy = static_cast<int16_t>(sentY),
         .x = pendingScrollNx_,
         .y = pendingScrollNy_,
         .flags = kScrollFlagsPrecise,
         .phases =
             stream::ScrollPhases{.phase = pendingScrollPhase_, .momentum = pendingScrollMomentum_},
         .modifiers = pendingScrollMods_}));
}

void StreamInputTranslator::magnify(double magnification, uint8_t phase, ViewPoint position,
                                    uint32_t flags) {
    const NormalizedPoint point = normalizedCoords(position);
    // The zoom factor travels in thousandths, so 0.025 is sent as 25.
    send(stream::buildGesture({.kind = stream::GestureKind::magnify,
                               .value = clampedRound(magnification * 1000, kMagnifyLimit),
                               .phase = phase,
                               .x = point.nx,
                               .y = point.ny,
                               .modifiers = stream::encodeCompactModFlags(flags)}));
}

void StreamInputTranslator::smartMagnify(ViewPoint position, uint32_t flags) {
    const NormalizedPoint point = normalizedCoords(position);
    // A single event with no course to follow, so value and phase are zero and only the place and
    // the modifiers count.
    send(stream::buildGesture({.kind = stream::GestureKind::smartMagnify,
                               .value = 0,
                               .phase = 0,
                               .x = point.nx,
                               .y = point.ny,
                               .modifiers = stream::encodeCompactModFlags(flags)}));
}

void StreamInputTranslator::forwardKeyEvent(uint8_t xKeycode, bool down, bool autoRepeat,
                                            uint32_t flags) {
    // X repeats a held key as release and press pairs; the host repeats from the press alone.
    if (autoRepeat && !down)
        return;
    // A key without a Mac key code is dropped, as there is nothing to name it by on the wire.
    const auto macKey = platform::macKeyForXKeycode(xKeycode);
    if (!macKey)
        return;
    forwardCGKeyEvent(*macKey, down, flags);
}

void StreamInputTranslator::forwardCGKeyEvent(uint16_t macKeyCode, bool down, uint32_t flags) {
    // The host pastes what it has; the local text must be there before the V arrives.
    if (down && macKeyCode == kMacKeyV && (flags & platform::kEventFlagCommand) &&
        state().present && session_.sendLocalClipboard)
        session_.sendLocalClipboard();
    // The clipboard test above sees the flags as passed in; only the packet gets the reduced and
    // completed set.
    send(stream::buildKeyEvent(
        {.keyCode = macKeyCode, .down = down, .flags = keyEventFlagsToSend(macKeyCode, flags)}));
}

// Forgets unfinished input without sending a packet. The last position and the time of the last
// move stay, so the next distance is still measured from there and the rate limit goes on.
void StreamInputTranslator::resetInputStateOnBlur() {
    trailingMoveTimer_->cancel();
    trailingScrollTimer_->cancel();
    moveTimerArmed_ = false;
    scrollTimerArmed_ = false;
    pendingMove_.reset();
    // With no last move to compare with, the next one is sent even if it changes nothing.
    lastSentMove_.reset();
    pendingScrollDx_ = 0;
    pendingScrollDy_ = 0;
    // The next precise scroll is then sent at once instead of being gathered as part of the old
    // gesture.
    scrollGestureActive_ = false;
    lastScrollEventTime_.reset();
    heldButtons_ = 0;
    buttonEpoch_ = 0;
}

}  // namespace viewer
