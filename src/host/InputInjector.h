#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "host/HostEngineServices.h"
#include "platform/InputSink.h"
#include "stream/StreamPacketsFromViewer.h"

namespace host {

// Turns a viewer's input packets into events of the host's own mouse and keyboard. Buttons and
// modifiers never stick: a lost release is repaired by the buttons mask of later packets, moves
// sent before a button event that has already arrived are dropped by the button epoch, and
// releaseAllInputs() lets go of everything. A phased scroll whose end was lost ends 400 ms after
// its last phase packet.
//
// Every operation hands its work to the serial queue "com.quorix.hostinput" and returns at once;
// all state lives on that queue, which is also the only thread that posts to the sink. The
// packet's normalised point is mapped with the bounds read when the operation is called;
// `displayBounds` is called from any thread.
class InputInjector {
public:
    InputInjector(std::shared_ptr<platform::InputSink> sink,
                  std::function<DisplayRect()> displayBounds,
                  base::Clock& clock = base::Clock::system());
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    void pointerMove(const stream::PointerMove& move);
    void mouseButton(const stream::MouseButton& button);
    void scroll(const stream::ScrollWheel& scroll);
    void key(const stream::KeyEvent& key);
    // `units` is not empty.
    void text(std::u16string units);
    // While the viewer holds the pointer locked.
    void relativeMove(const stream::RelativeMove& move);
    void gesture(const stream::Gesture& gesture);
    // Also when the last viewer leaves.
    void releaseAllInputs();

    // Returns once everything handed over so far has been posted.
    void waitUntilIdle();

private:
    using Point = platform::EventPoint;

    Point normalizedPoint(uint16_t x, uint16_t y) const;

    void pointerMoveOnInputQueue(const stream::PointerMove& move, Point point);
    void mouseButtonOnInputQueue(const stream::MouseButton& button, Point point);
    void scrollOnInputQueue(const stream::ScrollWheel& scroll, Point point);
    void keyOnInputQueue(const stream::KeyEvent& key);
    void textOnInputQueue(const std::u16string& units);
    void relativeMoveOnInputQueue(const stream::RelativeMove& move);
    void gestureOnInputQueue(const stream::Gesture& gesture, Point point);
    void releaseAllInputsOnInputQueue();

    void postMoveOnInputQueue(Point point, int64_t dx, int64_t dy, uint32_t flags);
    // Moves the pointer to `point` first unless a button is held or it is already there.
    void moveUnlessThereOnInputQueue(Point point, double tolerance, uint32_t flags);
    void reconcileButtonsMaskOnInputQueue(uint8_t viewerMask, Point point, uint32_t flags);
    void postReleaseOnInputQueue(uint8_t button, Point point, uint32_t flags);
    void armScrollWatchdogOnInputQueue();
    void cancelScrollWatchdogOnInputQueue(bool emitEndedIfActive);
    uint32_t flagsFromModifiersOnInputQueue(std::optional<uint8_t> modifiers, bool store);

    const std::shared_ptr<platform::InputSink> sink_;
    const std::function<DisplayRect()> displayBounds_;

    uint8_t heldButtonsMask_ = 0;  // bit n while button n is held
    uint8_t lastButtonEpoch_ = 0;
    bool hasButtonEpoch_ = false;
    Point lastCursorPt_{};
    bool hasLastCursorPt_ = false;
    int64_t activeDragClickCount_ = 1;
    int64_t nextMouseEventNumber_ = 1;
    // A press's event number, which its drags and its release carry too.
    std::map<uint8_t, int64_t> buttonEventNumbers_;
    uint32_t activeModifierFlags_ = 0;
    // Modifier keys the viewer's own key events hold down. On X a pressed key stays down until
    // released, so releasing everything lets go of these too, right-hand ones included.
    std::set<uint16_t> heldModifierKeys_;
    // Every other key the viewer holds down: X repeats a held key for as long as it stays down,
    // so one the viewer never lets go of (its window lost the focus, it disconnected) would type
    // for ever.
    std::set<uint16_t> heldKeys_;
    bool scrollPhaseActive_ = false;
    // The pending watchdog's serial; a watchdog that finds another one here was cancelled.
    std::optional<uint64_t> scrollWatchdogItem_;
    uint64_t lastWatchdogSerial_ = 0;
    double magnifyAccum_ = 0;

    // Last: destroyed first, it runs what was handed over while the state still exists.
    base::DispatchQueue inputQueue_;
};

}  // namespace host
