#pragma once

// What the benchmarks put on an X screen for the encoder to work on, as a desktop gives it: an
// editor whose text scrolls up a few pixels a frame with a new line every four frames, and a
// small window going to and fro along a diagonal in front of it. Include it after other
// headers: Xlib defines macros (Bool, Status, None) that they trip over.

#include <X11/Xlib.h>

#include <algorithm>
#include <string>

namespace bench {

class DesktopScene {
public:
    struct Layout {
        int editorX = 0, editorY = 0, editorWidth = 0, editorHeight = 0;
        int dialogWidth = 0, dialogHeight = 0;
        // Where the small window starts, and how far down it goes; it moves right by
        // slopeX / slopeY pixels for each pixel down.
        int dialogX = 0, dialogY = 0, travel = 1;
        int slopeX = 1, slopeY = 1;

        // The editor over most of a `width` x `height` screen, the small window crossing it
        // from near the top left corner along the screen's diagonal.
        static Layout forScreen(int width, int height) {
            return {
                .editorX = width / 20,
                .editorY = height / 20,
                .editorWidth = width * 8 / 10,
                .editorHeight = height * 8 / 10,
                .dialogWidth = width / 5,
                .dialogHeight = height / 5,
                .dialogX = width / 10,
                .dialogY = height / 10,
                .travel = std::min(width, height) * 3 / 5,
                .slopeX = width,
                .slopeY = height,
            };
        }
    };

    // Maps both windows on the root of `display`, which the caller keeps open and uses from
    // this one thread.
    DesktopScene(Display* display, Layout layout) : display_(display), layout_(layout) {
        const Window root = DefaultRootWindow(display_);
        const unsigned long white = WhitePixel(display_, 0), black = BlackPixel(display_, 0);
        editor_ = XCreateSimpleWindow(display_, root, layout.editorX, layout.editorY,
                                      layout.editorWidth, layout.editorHeight, 0, black, white);
        dialog_ = XCreateSimpleWindow(display_, root, 0, 0, layout.dialogWidth, layout.dialogHeight,
                                      2, black, 0x3366cc);
        XMapWindow(display_, editor_);
        XMapRaised(display_, dialog_);
        gc_ = XCreateGC(display_, editor_, 0, nullptr);
        XSetForeground(display_, gc_, black);
        XSetBackground(display_, gc_, white);
        XSetGraphicsExposures(display_, gc_, False);
    }
    ~DesktopScene() { XFreeGC(display_, gc_); }
    DesktopScene(const DesktopScene&) = delete;
    DesktopScene& operator=(const DesktopScene&) = delete;

    // One frame of the scene.
    void step() {
        const int width = layout_.editorWidth, height = layout_.editorHeight;
        constexpr int kScroll = 4, kLine = 16;
        XCopyArea(display_, editor_, editor_, gc_, 0, kScroll, width, height - kScroll, 0, 0);
        XClearArea(display_, editor_, 0, height - kScroll, width, kScroll, False);
        if (++steps_ % (kLine / kScroll) == 0) {
            XClearArea(display_, editor_, 0, height - kLine, width, kLine, False);
            const std::string text = "line " + std::to_string(steps_ / 4) +
                                     ": the quick brown fox jumps over the lazy dog; "
                                     "for (int i = 0; i < count; ++i) total += weight[i];";
            for (int x = 8; x < width; x += 8 * int(text.size()))
                XDrawString(display_, editor_, gc_, x, height - 4, text.data(), int(text.size()));
        }
        const int travel = layout_.travel;
        const int at = steps_ * 3 % (2 * travel);
        const int offset = at < travel ? at : 2 * travel - at;
        XMoveWindow(display_, dialog_, layout_.dialogX + offset * layout_.slopeX / layout_.slopeY,
                    layout_.dialogY + offset);
    }

private:
    Display* const display_;
    const Layout layout_;
    Window editor_ = 0;
    Window dialog_ = 0;
    GC gc_ = nullptr;
    int steps_ = 0;
};

}  // namespace bench
