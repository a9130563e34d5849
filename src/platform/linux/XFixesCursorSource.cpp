/*
 * Reads an X server's displayed cursor, and cursors asked for by name, as 32-bit ARGB pictures
 * with their hot spots. Every query first goes through usableConnection(), which connects on the
 * first call and yields null after a failure or a loss, so callers then get an empty result. A
 * caller polls seed(), which drains queued notifications into serial_, and fetches the picture
 * with currentCursor() when the value has changed. Named pictures take another path: theme images
 * through Xcursor, then a picture rebuilt from two glyphs of the core cursor font.
 */
#include "platform/linux/XFixesCursorSource.h"

#include <utility>

#include "platform/linux/X11Connection.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace platform {

namespace {

// The colours Xlib's XCreateFontCursor gives a cursor of the core cursor font.
constexpr uint32_t kFontCursorForeground = 0xff000000;
constexpr uint32_t kFontCursorBackground = 0xffffffff;

// One glyph of a font, drawn into a bitmap of its own.
std::vector<bool> drawGlyph(Display* display, Window root, const XFontStruct& font, unsigned glyph,
                            int width, int height, int originX, int originY) {
    const Pixmap pixmap = XCreatePixmap(display, root, width, height, 1);
    XGCValues values{};
    // A new pixmap's contents are undefined, so the whole box is first filled with 0; the glyph is
    // then drawn with foreground 1.
    values.foreground = 0;
    values.font = font.fid;
    const GC gc = XCreateGC(display, pixmap, GCForeground | GCFont, &values);
    XFillRectangle(display, pixmap, gc, 0, 0, width, height);
    XSetForeground(display, gc, 1);
    // The glyph index is split into high and low byte: 68 becomes {0, 68}.
    XChar2b character{static_cast<unsigned char>(glyph >> 8),
                      static_cast<unsigned char>(glyph & 0xff)};
    XDrawString16(display, pixmap, gc, originX, originY, &character, 1);
    std::vector<bool> bits;
    // A failed read leaves `bits` empty, which fontCursor() takes as no picture. Otherwise the
    // bits are stored row by row: at width 10, pixel (3, 2) is entry 23.
    if (XImage* image = XGetImage(display, pixmap, 0, 0, width, height, 1, XYPixmap)) {
        bits.resize(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                bits[static_cast<size_t>(y) * width + x] = XGetPixel(image, x, y) & 1;
        XDestroyImage(image);
    }
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    return bits;
}

// Finds a glyph's metrics in a font indexed by a single byte row, or null when the glyph is out of
// range. A font without per_char gives all its glyphs the same metrics, held in max_bounds. The
// result points into the font's data and must not be used after XFreeFont.
const XCharStruct* glyphMetrics(const XFontStruct& font, unsigned glyph) {
    if (font.min_byte1 != 0 || glyph < font.min_char_or_byte2 || glyph > font.max_char_or_byte2)
        return nullptr;
    return font.per_char ? &font.per_char[glyph - font.min_char_or_byte2] : &font.max_bounds;
}

class XFixesCursorSource final : public CursorSource {
public:
    explicit XFixesCursorSource(QString displayName) : displayName_(std::move(displayName)) {}

    std::optional<uint32_t> seed() override {
        X11Connection* connection = usableConnection();
        if (!connection)
            return std::nullopt;
        Display* display = connection->display();
        // XPending reads what has arrived and does not wait for more.
        while (!connection->lost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // The server assigns extension event numbers at run time, hence the base. With several
            // notifications queued, the last serial wins; other events are taken off the queue and
            // dropped.
            if (event.type == fixesEventBase_ + XFixesCursorNotify)
                serial_ = static_cast<uint32_t>(
                    reinterpret_cast<const XFixesCursorNotifyEvent&>(event).cursor_serial);
        }
        // The connection can be lost during the loop, and a serial from a lost connection must not
        // pass for a current one.
        if (connection->lost())
            return std::nullopt;
        return serial_;
    }

    std::optional<CursorImage> currentCursor() override {
        X11Connection* connection = usableConnection();
        if (!connection)
            return std::nullopt;
        XFixesCursorImage* image = XFixesGetCursorImage(connection->display());
        if (!image)
            return std::nullopt;
        CursorImage cursor{.width = image->width,
                           .height = image->height,
                           .hotX = image->xhot,
                           .hotY = image->yhot,
                           .pixels = {},
                           .name = image->name ? QString::fromLatin1(image->name) : QString()};
        const size_t count = static_cast<size_t>(image->width) * image->height;
        cursor.pixels.reserve(count);
        // libXfixes widens each 32-bit pixel to an unsigned long, extending its top bit.
        for (size_t i = 0; i < count; ++i)
            cursor.pixels.push_back(static_cast<uint32_t>(image->pixels[i]));
        // Pixels and name have been copied by now, so nothing in `cursor` refers to the freed
        // image.
        XFree(image);
        return cursor;
    }

    std::vector<CursorImage> namedCursorImages(const QString& name) override {
        std::vector<CursorImage> images;
        X11Connection* connection = usableConnection();
        if (!connection)
            return images;
        Display* display = connection->display();
        const QByteArray latin = name.toLatin1();
        // The theme and size that the desktop's programs load their cursors with.
        if (XcursorImages* themed = XcursorLibraryLoadImages(
                latin.constData(), XcursorGetTheme(display), XcursorGetDefaultSize(display))) {
            // An animated cursor has one image per frame, and each becomes an entry in the theme's
            // order.
            for (int i = 0; i < themed->nimage; ++i)
                images.push_back(fromXcursor(*themed->images[i], name));
            XcursorImagesDestroy(themed);
        }
        // Without a theme, a cursor asked for by name comes from the core cursor font.
        const int shape = XcursorLibraryShape(latin.constData());
        // A negative shape means the name is not one of the core font's. The glyph picture is
        // appended after the theme's images, even when there are some, and has an empty name.
        if (shape >= 0) {
            if (auto glyphs = fontCursor(*connection, static_cast<unsigned>(shape)))
                images.push_back(std::move(*glyphs));
        }
        return images;
    }

private:
    X11Connection* usableConnection() {
        // Set before the attempt, so a failed connection is not tried again by each later poll.
        if (!connectTried_) {
            connectTried_ = true;
            connect();
        }
        if (!connection_ || connection_->lost())
            return nullptr;
        return connection_.get();
    }

    void connect() {
        auto connection = X11Connection::open(displayName_);
        if (!connection)
            return;
        Display* display = connection->display();
        int errorBase = 0;
        // In: the version this library speaks; out: the one the server agrees to.
        int major = XFIXES_MAJOR;
        int minor = XFIXES_MINOR;
        // fixesEventBase_ is filled in here, before seed() can compare against it. On failure
        // connection_ stays null and the local connection is dropped.
        if (!XFixesQueryExtension(display, &fixesEventBase_, &errorBase) ||
            !XFixesQueryVersion(display, &major, &minor) || major < 1)
            return;
        // Selected before the first picture is taken, so that no change after it goes unseen.
        XFixesSelectCursorInput(display, connection->root(), XFixesDisplayCursorNotifyMask);
        connection_ = std::move(connection);
    }

    static CursorImage fromXcursor(const XcursorImage& image, const QString& name) {
        const size_t count = static_cast<size_t>(image.width) * image.height;
        return CursorImage{.width = static_cast<int>(image.width),
                           .height = static_cast<int>(image.height),
                           .hotX = static_cast<int>(image.xhot),
                           .hotY = static_cast<int>(image.yhot),
                           .pixels = std::vector<uint32_t>(image.pixels, image.pixels + count),
                           .name = name};
    }

    // The picture the server makes of a glyph cursor: both glyphs drawn at the mask glyph's
    // origin in a box of the mask glyph's size, the mask choosing which pixels show.
    static std::optional<CursorImage> fontCursor(const X11Connection& connection, unsigned shape) {
        Display* display = connection.display();
        XFontStruct* font = XLoadQueryFont(display, "cursor");
        if (!font)
            return std::nullopt;
        std::optional<CursorImage> cursor;
        // The cursor font stores glyphs in pairs, the shape at an even index and its mask right
        // after it: left_ptr is 68, its mask 69.
        const XCharStruct* mask = glyphMetrics(*font, shape + 1);
        // Bearings are measured from the glyph's origin, which is also the hot spot. With lbearing
        // -1, rbearing 9, ascent 12 and descent 4, the box is 10 by 16 and the hot spot (1, 12).
        const int width = mask ? mask->rbearing - mask->lbearing : 0;
        const int height = mask ? mask->ascent + mask->descent : 0;
        if (glyphMetrics(*font, shape) && width > 0 && height > 0) {
            const int hotX = -mask->lbearing;
            const int hotY = mask->ascent;
            const auto sourceBits =
                drawGlyph(display, connection.root(), *font, shape, width, height, hotX, hotY);
            const auto maskBits =
                drawGlyph(display, connection.root(), *font, shape + 1, width, height, hotX, hotY);
            if (!sourceBits.empty() && !maskBits.empty()) {
                cursor = CursorImage{.width = width,
                                     .height = height,
                                     .hotX = hotX,
                                     .hotY = hotY,
                                     .pixels = {},
                                     .name = {}};
                cursor->pixels.reserve(maskBits.size());
                // Outside the mask a pixel is 0, fully transparent; inside it, a source bit gives
                // opaque black and a clear one opaque white.
                for (size_t i = 0; i < maskBits.size(); ++i)
                    cursor->pixels.push_back(!maskBits[i]    ? 0
                                             : sourceBits[i] ? kFontCursorForeground
                                                             : kFontCursorBackground);
            }
        }
        XFreeFont(display, font);
        return cursor;
    }

    const QString displayName_;
    bool connectTried_ = false;
    std::unique_ptr<X11Connection> connection_;
    int fixesEventBase_ = 0;
    // The serial of the cursor last notified; 0, which the server gives no cursor, before
    // the first notification.
    uint32_t serial_ = 0;
};

}  // namespace

// Makes no X call, so an unreachable server shows only later, as empty results from the source.
std::unique_ptr<CursorSource> makeXFixesCursorSource(QString displayName) {
    return std::make_unique<XFixesCursorSource>(std::move(displayName));
}

}  // namespace platform
