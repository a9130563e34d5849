#pragma once

#include <cstdint>
#include <optional>

#include <QPoint>

#include "platform/InputGrabs.h"

struct xcb_connection_t;

namespace platform {

// The keyboard grab of an X client: owner events, so that Qt reads the keys as its window's
// own, and asynchronous, so that nothing is frozen while it is held. The connection must be the
// one whose windows are to get the keys, and outlive the grab.
class XcbKeyboardGrab final : public KeyboardGrab {
public:
    explicit XcbKeyboardGrab(xcb_connection_t* connection) : connection_(connection) {}
    ~XcbKeyboardGrab() override { release(); }
    XcbKeyboardGrab(const XcbKeyboardGrab&) = delete;
    XcbKeyboardGrab& operator=(const XcbKeyboardGrab&) = delete;

    bool grab(uint64_t window) override;
    void release() override;
    bool held() const override { return held_; }

private:
    xcb_connection_t* connection_;
    bool held_ = false;
};

// The pointer grab of an X client, confined to the window, with warps through the server.
class XcbPointerLock final : public PointerLock {
public:
    explicit XcbPointerLock(xcb_connection_t* connection) : connection_(connection) {}
    ~XcbPointerLock() override;
    XcbPointerLock(const XcbPointerLock&) = delete;
    XcbPointerLock& operator=(const XcbPointerLock&) = delete;

    bool lock(uint64_t window) override;
    void unlock() override;
    bool locked() const override { return window_ != 0; }
    void setCursorHidden(bool hidden) override;
    std::optional<QPoint> centre() const override;
    void recentre() override;

private:
    // The cursor the grab shows: blank, or none for the window's own.
    uint32_t grabCursor();

    xcb_connection_t* connection_;
    uint32_t window_ = 0;
    QPoint centre_;
    bool hidden_ = true;
    uint32_t blankCursor_ = 0;
};

}  // namespace platform
