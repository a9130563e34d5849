#include "platform/linux/XcbInputGrabs.h"

#include <cstdlib>
#include <memory>

#include <qguiapplication_platform.h>
#include <QGuiApplication>

#include <xcb/xcb.h>

namespace platform {
namespace {

// What the pointer grab reports of the pointer to this client about windows other than its
// own; its own windows get their events as usual.
constexpr uint16_t kPointerEvents =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits until the server has handled every request so far: a grab given back is then free
// for the next client that asks.
void roundTrip(xcb_connection_t* connection);

template <typename Reply>
std::unique_ptr<Reply, decltype(&std::free)> owned(Reply* reply) {
    return {reply, &std::free};
}

void roundTrip(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

bool XcbKeyboardGrab::grab(uint64_t window) {
    const auto reply = owned(xcb_grab_keyboard_reply(
        connection_,
        xcb_grab_keyboard(connection_, 1, static_cast<xcb_window_t>(window), XCB_CURRENT_TIME,
                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    // A refused grab leaves one held before by this client in place; it is given back so that
    // nothing stays held for a window other than the one asked for.
    held_ = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    if (!held_) {
        xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }
    return held_;
}

void XcbKeyboardGrab::release() {
    if (!held_)
        return;
    held_ = false;
    xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    roundTrip(connection_);
}

XcbPointerLock::~XcbPointerLock() {
    unlock();
    if (blankCursor_) {
        xcb_free_cursor(connection_, blankCursor_);
        xcb_flush(connection_);
    }
}

uint32_t XcbPointerLock::grabCursor() {
    if (!hidden_)
        return XCB_NONE;
    if (!blankCursor_) {
        // A cursor of one pixel whose mask shows nothing.
        const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_create_pixmap(connection_, 1, pixmap, screen->root, 1, 1);
        const xcb_gcontext_t gc = xcb_generate_id(connection_);
        const uint32_t clear = 0;
        xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &clear);
        const xcb_rectangle_t all{0, 0, 1, 1};
        xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
        xcb_free_gc(connection_, gc);
        blankCursor_ = xcb_generate_id(connection_);
        xcb_create_cursor(connection_, blankCursor_, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
        xcb_free_pixmap(connection_, pixmap);
    }
    return blankCursor_;
}

bool XcbPointerLock::lock(uint64_t window) {
    const auto id = static_cast<xcb_window_t>(window);
    const auto geometry =
        owned(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr));
    if (!geometry)
        return false;
    const auto reply = owned(xcb_grab_pointer_reply(
        connection_,
        xcb_grab_pointer(connection_, 1, id, kPointerEvents, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, id, grabCursor(), XCB_CURRENT_TIME),
        nullptr));
    if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS) {
        // As with the keyboard: nothing stays held for another window.
        if (window_) {
            window_ = 0;
            xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
            xcb_flush(connection_);
        }
        return false;
    }
    window_ = id;
    centre_ = QPoint(geometry->width / 2, geometry->height / 2);
    recentre();
    return true;
}

void XcbPointerLock::unlock() {
    if (!window_)
        return;
    window_ = 0;
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    roundTrip(connection_);
}

void XcbPointerLock::setCursorHidden(bool hidden) {
    hidden_ = hidden;
    if (!window_)
        return;
    xcb_change_active_pointer_grab(connection_, grabCursor(), XCB_CURRENT_TIME, kPointerEvents);
    // Applied by the server when this returns, like the grab and its release.
    roundTrip(connection_);
}

std::optional<QPoint> XcbPointerLock::centre() const {
    if (!window_)
        return std::nullopt;
    return centre_;
}

void XcbPointerLock::recentre() {
    if (!window_)
        return;
    xcb_warp_pointer(connection_, XCB_NONE, window_, 0, 0, 0, 0, static_cast<int16_t>(centre_.x()),
                     static_cast<int16_t>(centre_.y()));
    roundTrip(connection_);
}

std::unique_ptr<KeyboardGrab> makeX11KeyboardGrab() {
    xcb_connection_t* connection = qtConnection();
    if (!connection)
        return nullptr;
    return std::make_unique<XcbKeyboardGrab>(connection);
}

std::unique_ptr<PointerLock> makeX11PointerLock() {
    xcb_connection_t* connection = qtConnection();
    if (!connection)
        return nullptr;
    return std::make_unique<XcbPointerLock>(connection);
}

}  // namespace platform
