#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>

#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerWindow/StreamKeyRouting.h"

class QKeyEvent;
class QQuickWindow;

namespace platform {
class KeyboardGrab;
class PointerLock;
}  // namespace platform

namespace viewer {
class StreamVideoItem;
}

namespace app {

// The key as the router sees it: the wire's key code (by the key's position, as the video view
// sends it), the event flags as they are after the event and, for Ctrl chords, the letter. None
// for an event that is no key press or release, or for a key the wire has no code for.
std::optional<viewer::StreamKeyEvent> streamKeyEventFromQt(const QKeyEvent& event);

// The stream window's keyboard, focus and pointer lock: watches the window's key events and
// its focus, holds the keyboard grab of shortcut capture while capture is on, the session
// connected and the window active, and gives the session the window's pointer for the lock.
class StreamWindowInput final : public QObject {
public:
    StreamWindowInput(QQuickWindow& window, viewer::StreamVideoItem& video,
                      viewer::StreamViewerController& controller);
    ~StreamWindowInput() override;

    // The window is closing: the grab goes and nothing is taken again.
    void windowClosing();
    bool grabHeld() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class WindowPointer;

    bool keyEvent(QKeyEvent& event);
    bool textFieldFocused() const;
    void perform(viewer::StreamKeyAction action, const QKeyEvent& event);
    void activeChanged();
    void syncGrab();

    QQuickWindow& window_;
    viewer::StreamVideoItem& video_;
    viewer::StreamViewerController& controller_;
    std::unique_ptr<platform::KeyboardGrab> grab_;
    std::unique_ptr<WindowPointer> pointer_;
    bool closing_ = false;
    bool swallowNextHudKeyUp_ = false;
    bool swallowNextRelLockKeyUp_ = false;
};

}  // namespace app
