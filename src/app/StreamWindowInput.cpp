/*
 * Turns a stream window's key, focus and visibility changes into calls on its controller and video
 * item. A key event passes through eventFilter to keyEvent, which translates it, asks
 * routeStreamKey for a decision and performs the resulting action. The keyboard grab is not
 * switched at each of those places: syncGrab works out from the current state whether it should be
 * held, and runs after each change that may matter. The controller borrows the pointer lock made
 * here, so it is attached in the constructor and detached in the destructor.
 */
#include "app/StreamWindowInput.h"

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "platform/InputGrabs.h"
#include "platform/MacKeyCodes.h"
#include "viewer/StreamInputEvents.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerWindow/StreamPerfStats.h"

namespace app {

namespace {

// Left and right keys of a modifier share one flag. A result of 0 doubles as "not a held
// modifier", which the caller uses to tell ordinary keys apart.
uint32_t heldFlagOfKey(uint16_t macKeyCode) {
    for (const platform::HeldModifier& modifier : platform::heldModifiers()) {
        if (modifier.leftMacKey == macKeyCode || modifier.rightMacKey == macKeyCode)
            return modifier.flag;
    }
    return 0;
}

}  // namespace

std::optional<viewer::StreamKeyEvent> streamKeyEventFromQt(const QKeyEvent& event) {
    const bool down = event.type() == QEvent::KeyPress || event.type() == QEvent::ShortcutOverride;
    if (!down && event.type() != QEvent::KeyRelease)
        return std::nullopt;
    // The range is checked before the cast to eight bits, which would otherwise wrap: 300 would
    // become 44, a different key. An event without a native code has 0 and is dropped.
    const quint32 scanCode = event.nativeScanCode();
    if (scanCode == 0 || scanCode > 255)
        return std::nullopt;
    const auto macKey = platform::macKeyForXKeycode(static_cast<uint8_t>(scanCode));
    if (!macKey)
        return std::nullopt;
    viewer::StreamKeyEvent key;
    key.macKeyCode = *macKey;
    key.flags = viewer::eventFlagsFromQt(event.modifiers(), event.nativeModifiers());
    // X reports the modifiers as they were before the event.
    if (const uint32_t own = heldFlagOfKey(*macKey)) {
        // Pressing Shift arrives without the Shift flag, so it is added; releasing it arrives with
        // the flag still set, so it is removed.
        key.flags = down ? key.flags | own : key.flags & ~own;
        key.kind = viewer::StreamKeyEventKind::modifierChange;
    } else {
        key.kind = down ? viewer::StreamKeyEventKind::down : viewer::StreamKeyEventKind::up;
    }
    // The letter comes from Qt's key value, not the event's text, which Ctrl turns into a control
    // character. It is always lower case: Key_C gives 'c', with or without Shift.
    if (event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
        key.character = U'a' + static_cast<char32_t>(event.key() - Qt::Key_A);
    return key;
}

// The session's relative pointer over the window's pointer lock.
class StreamWindowInput::WindowPointer final
    : public viewer::StreamViewerController::RelativePointer {
public:
    explicit WindowPointer(QQuickWindow& window)
        : window_(window), lock_(platform::makeX11PointerLock()) {}

    void setPointerDetached(bool detached) override {
        // Without a lock object the setters here do nothing and centre() gives none.
        if (!lock_)
            return;
        if (detached)
            lock_->lock(window_.winId());
        else
            lock_->unlock();
    }
    void setCursorHidden(bool hidden) override {
        if (lock_)
            lock_->setCursorHidden(hidden);
    }
    std::optional<QPointF> centre() const override {
        const std::optional<QPoint> pixels = lock_ ? lock_->centre() : std::nullopt;
        if (!pixels)
            return std::nullopt;
        // The lock works in physical pixels, while Qt's window coordinates are device-independent:
        // at a ratio of 2, (960, 540) becomes (480, 270).
        return QPointF(*pixels) / window_.devicePixelRatio();
    }
    void recentre() override {
        if (lock_)
            lock_->recentre();
    }

private:
    QQuickWindow& window_;
    std::unique_ptr<platform::PointerLock> lock_;
};

StreamWindowInput::StreamWindowInput(QQuickWindow& window, viewer::StreamVideoItem& video,
                                     viewer::StreamViewerController& controller)
    : window_(window),
      video_(video),
      controller_(controller),
      grab_(platform::makeX11KeyboardGrab()),
      pointer_(std::make_unique<WindowPointer>(window)) {
    controller_.setRelativePointer(pointer_.get());
    window_.installEventFilter(this);
    connect(&window_, &QWindow::activeChanged, this, &StreamWindowInput::activeChanged);
    connect(&window_, &QWindow::visibilityChanged, this, &StreamWindowInput::syncGrab);
    connect(&controller_, &viewer::StreamViewerController::stateChanged, this,
            &StreamWindowInput::syncGrab);
}

StreamWindowInput::~StreamWindowInput() {
    // Members are destroyed after this body, so the controller is made to drop its raw pointer
    // while pointer_ still exists.
    controller_.setRelativePointer(nullptr);
    if (grab_)
        grab_->release();
}

// Nothing sets closing_ back, so a focus or state signal that arrives during closing cannot take
// the grab again.
void StreamWindowInput::windowClosing() {
    closing_ = true;
    syncGrab();
}

bool StreamWindowInput::grabHeld() const {
    return grab_ && grab_->held();
}

// Returning true keeps the event from the window and its items; false lets Qt deliver it as usual.
bool StreamWindowInput::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_ &&
        (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress ||
         event->type() == QEvent::KeyRelease))
        return keyEvent(*static_cast<QKeyEvent*>(event));
    return QObject::eventFilter(watched, event);
}

bool StreamWindowInput::keyEvent(QKeyEvent& event) {
    const auto key = streamKeyEventFromQt(event);
    if (!key)
        return false;
    const viewer::StreamKeyContext context{
        .connected = controller_.isConnected(),
        .captureSystemShortcuts = controller_.captureSystemShortcuts(),
        .grabHeld = grabHeld(),
        .textFieldFocused = textFieldFocused(),
        .swallowNextHudKeyUp = swallowNextHudKeyUp_,
        .swallowNextRelLockKeyUp = swallowNextRelLockKeyUp_};
    const viewer::StreamKeyDecision decision = viewer::routeStreamKey(*key, context);
    if (event.type() == QEvent::ShortcutOverride) {
        // Accepted, the key comes as a key press instead of running a shortcut; it acts then.
        if (decision.consume)
            event.accept();
        return false;
    }
    // One key press can be routed twice, first as ShortcutOverride and then as KeyPress. The
    // swallow flags are stored and the action performed only on the second pass; otherwise a
    // toggle would flip twice and cancel itself.
    swallowNextHudKeyUp_ = decision.swallowNextHudKeyUp;
    swallowNextRelLockKeyUp_ = decision.swallowNextRelLockKeyUp;
    perform(decision.action, event);
    return decision.consume;
}

bool StreamWindowInput::textFieldFocused() const {
    // Typing into a field of the window's own (the unlock password) stays in the window.
    const QQuickItem* focused = window_.activeFocusItem();
    // Tested by class name, which also matches types derived from it.
    return focused && focused->inherits("QQuickTextInput");
}

void StreamWindowInput::perform(viewer::StreamKeyAction action, const QKeyEvent& event) {
    switch (action) {
        case viewer::StreamKeyAction::none:
            return;
        case viewer::StreamKeyAction::forwardDown:
        case viewer::StreamKeyAction::forwardUp:
            video_.forwardKeyEvent(event);
            return;
        case viewer::StreamKeyAction::toggleRelativeLock:
            controller_.setRelativeMouseLock(!controller_.relativeMouseLocked());
            return;
        // Ends both modes at once; syncGrab then sees capture off and gives the keyboard back.
        case viewer::StreamKeyAction::endLockAndCapture:
            controller_.setRelativeMouseLock(false);
            controller_.setCaptureSystemShortcuts(false);
            syncGrab();
            return;
        case viewer::StreamKeyAction::togglePerfHud: {
            viewer::StreamPerfStats* stats = controller_.perfStats();
            stats->setShowPerfHud(!stats->showPerfHud());
            return;
        }
    }
}

// On losing focus the held inputs are released, because the key releases that follow go to another
// window and would leave keys pressed at the far end. On gaining it, the clipboard is sent only
// over a live connection.
void StreamWindowInput::activeChanged() {
    const bool active = window_.isActive();
    controller_.setWindowKey(active);
    if (active) {
        if (controller_.isConnected())
            controller_.sendLocalClipboard(false);
        video_.syncPointerInside();
    } else {
        controller_.releaseInputs();
    }
    syncGrab();
}

// Safe to call repeatedly: a grab already held is kept, and an unwanted one released. After a
// refused grab, capture is switched off, so later calls find `wanted` false and do not retry until
// it is turned on again.
void StreamWindowInput::syncGrab() {
    const bool wanted = !closing_ && !controller_.closed() &&
                        controller_.captureSystemShortcuts() && controller_.isConnected() &&
                        window_.isActive() && window_.visibility() != QWindow::Minimized &&
                        window_.visibility() != QWindow::Hidden;
    if (!wanted) {
        if (grab_)
            grab_->release();
        return;
    }
    if (grabHeld())
        return;
    // Capture that cannot take the keyboard is off.
    if (!grab_ || !grab_->grab(window_.winId()))
        controller_.setCaptureSystemShortcuts(false);
}

}  // namespace app
