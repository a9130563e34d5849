#pragma once

// An X server of the test's own whose bare root window, under the pointer, shows the cursors
// the test sets. A connection of the test's own makes them and lives as long as the server:
// the server's security extension lets nobody read a cursor whose maker has disconnected.
// Included after Qt's headers and the project's: it brings Xlib's macros.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QString>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "platform/CursorSource.h"
#include "platform/linux/X11Connection.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlibint.h>
// Xlibint's, which would break the standard library's functions of the same names.
#undef min
#undef max

namespace support {

class CursorDesktop {
public:
    CursorDesktop()
        : xvfb_(folder_, "640x480x24"), painter_(platform::X11Connection::open(name())) {
        if (!painter_)
            throw std::runtime_error("cannot reach Xvfb");
    }
    ~CursorDesktop() {
        if (cursor_ && !painter_->lost())
            XFreeCursor(painter_->display(), cursor_);
    }

    QString name() const { return QString::fromStdString(xvfb_.name()); }
    const ScratchFolder& folder() const { return folder_; }

    // What xsetroot -cursor_name sets: the cursor theme's cursor of that name, or, when there is
    // no theme or `themed` is false, the core cursor font's glyph cursor. The glyph cursor is
    // asked for directly, as Xlib would hand the request on without a theme: Xlib's own call
    // would load the theme's cursor in its place.
    void setRootCursorByName(const QString& cursorName, bool themed) {
        // Named so, because Xlib's request macros use that name.
        Display* dpy = painter_->display();
        const QByteArray latin = cursorName.toLatin1();
        Cursor cursor = themed ? XcursorLibraryLoadCursor(dpy, latin.constData()) : 0;
        if (!cursor) {
            const int shape = XcursorLibraryShape(latin.constData());
            if (shape < 0)
                throw std::runtime_error("no core cursor of that name");
            const Font font = XLoadFont(dpy, "cursor");
            LockDisplay(dpy);
            xCreateGlyphCursorReq* request = nullptr;
            GetReq(CreateGlyphCursor, request);
            cursor = XAllocID(dpy);
            request->cid = static_cast<CARD32>(cursor);
            request->source = request->mask = static_cast<CARD32>(font);
            request->sourceChar = static_cast<CARD16>(shape);
            request->maskChar = static_cast<CARD16>(shape + 1);
            request->foreRed = request->foreGreen = request->foreBlue = 0;
            request->backRed = request->backGreen = request->backBlue = 0xffff;
            UnlockDisplay(dpy);
            SyncHandle();
            XUnloadFont(dpy, font);
        }
        define(cursor);
    }

    // A cursor made from a picture, as programs with cursors of their own make them.
    void setRootCursorFromPicture(const platform::CursorImage& picture) {
        XcursorImage* image = XcursorImageCreate(picture.width, picture.height);
        image->xhot = static_cast<XcursorDim>(picture.hotX);
        image->yhot = static_cast<XcursorDim>(picture.hotY);
        std::copy(picture.pixels.begin(), picture.pixels.end(), image->pixels);
        const Cursor cursor = XcursorImageLoadCursor(painter_->display(), image);
        XcursorImageDestroy(image);
        define(cursor);
    }

    // xsetroot itself, which has disconnected by the time anyone reads its cursor.
    void setRootCursorWithXsetroot(const QString& cursorName) {
        base::ChildProcessRequest request;
        request.program = "/usr/bin/xsetroot";
        request.arguments = {"-cursor_name", cursorName};
        request.setEnvironment = {{"DISPLAY", name()}};
        request.timeout = std::chrono::seconds(10);
        const auto result = base::runProcess(request);
        if (!result.succeeded())
            throw std::runtime_error("xsetroot failed: " + result.standardError.toStdString());
    }

private:
    void define(Cursor cursor) {
        XDefineCursor(painter_->display(), painter_->root(), cursor);
        if (painter_->sync() != 0)
            throw std::runtime_error("the server refused the cursor");
        if (cursor_)
            XFreeCursor(painter_->display(), cursor_);
        cursor_ = cursor;
    }

    ScratchFolder folder_;
    XvfbDisplay xvfb_;
    std::unique_ptr<platform::X11Connection> painter_;
    Cursor cursor_ = 0;
};

// A picture whose coverage runs from clear to opaque across it and whose colour changes down
// it, premultiplied as the server keeps cursor pixels.
inline platform::CursorImage gradientCursor(int width, int height, int hotX, int hotY) {
    platform::CursorImage cursor{
        .width = width, .height = height, .hotX = hotX, .hotY = hotY, .pixels = {}, .name = {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t a = static_cast<uint32_t>(x * 255 / (width - 1));
            const uint32_t straight[3] = {static_cast<uint32_t>(y * 255 / (height - 1)), 200, 40};
            uint32_t pixel = a << 24;
            for (int c = 0; c < 3; ++c)
                pixel |= ((straight[c] * a + 127) / 255) << (16 - 8 * c);
            cursor.pixels.push_back(pixel);
        }
    return cursor;
}

}  // namespace support
