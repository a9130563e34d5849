/*
 * Runs a cursor channel against a live X server and checks the packets it broadcasts when the root
 * cursor changes. The channel's host callbacks put broadcasts into a mutex-guarded list; a test
 * starts polling, notes the list's length, changes the cursor and waits for a matching packet from
 * that index on. Arrow and I-beam cursors must come as standard ids, whereas a drawn picture must
 * come as a PNG definition, which Python's PIL decodes for a pixel by pixel comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HelperProcess.h"
#include "base/ChildProcess.h"
#include "host/CursorChannel.h"
#include "platform/linux/XFixesCursorSource.h"
#include "stream/StreamPacketsFromHost.h"

// Last: it brings Xlib's macros.
#include "CursorDesktop.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// What the channel broadcast, gathered from its queue.
class Broadcasts {
public:
    // Copies the bytes, so a stored packet does not depend on the sender's buffer. The lock lets
    // the channel broadcast from another thread while a test counts or searches.
    void add(std::span<const uint8_t> packet) {
        std::lock_guard guard(mutex_);
        packets_.emplace_back(packet.begin(), packet.end());
    }
    // Packets are only ever appended, so a count taken now stays valid as the `from` of a later
    // waitFor.
    size_t count() const {
        std::lock_guard guard(mutex_);
        return packets_.size();
    }
    // The first packet from index `from` on that passes `wanted`, waiting a while for it.
    std::optional<Packet> waitFor(size_t from, const std::function<bool(const Packet&)>& wanted) {
        // A copy and not a pointer, since the vector may reallocate when another packet arrives.
        std::optional<Packet> found;
        // Each try scans again from `from` and holds the lock only for that scan, so add() can get
        // in between tries. If nothing matches in time, the result stays empty.
        support::waitUntil(5s, [&] {
            std::lock_guard guard(mutex_);
            for (size_t i = from; i < packets_.size() && !found; ++i)
                if (wanted(packets_[i]))
                    found = packets_[i];
            return found.has_value();
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Packet> packets_;
};

// A version-3 viewer watching the cursor of an X server of the test's own.
class CursorChannelOverXFixes : public ::testing::Test {
protected:
    CursorChannelOverXFixes()
        : channel(
              CursorChannel::Host{
                  .broadcast = [this](std::span<const uint8_t> p) { sent.add(p); },
                  .setLatestCursorPacket = [](std::optional<Packet>) {},
                  .clientSupport =
                      [] { return stream::ClientSupport{.cursorCache = true, .cursorV3 = true}; },
                  .exchangeReportedLocked = [](bool) { return false; },
                  .isScreenLocked = [] { return false; },
                  .hasHostCredential = [] { return false; },
                  .hasStreamSubscribers = [] { return true; },
                  .restartCapture = [] {},
                  .clipboardStart = [] {},
                  .clipboardTick = [] {},
              },
              platform::makeXFixesCursorSource(desktop.name())) {}

    // The order of these members matters: the channel is built last, from the desktop's name and a
    // callback into `sent`, and is destroyed first, while both still exist.
    support::CursorDesktop desktop;
    Broadcasts sent;
    CursorChannel channel;
};

// RGBA bytes of a PNG as PIL reads it, after its width and height as two decimal lines.
std::optional<std::vector<uint8_t>> decodeWithPil(const std::string& pngPath, int& width,
                                                  int& height) {
    base::ChildProcessRequest request;
    request.program = "/usr/bin/python3";
    request.arguments = {"-c",
                         "import sys\n"
                         "from PIL import Image\n"
                         "image = Image.open(sys.argv[1]).convert('RGBA')\n"
                         "sys.stdout.buffer.write(b'%d\\n%d\\n' % image.size + image.tobytes())\n",
                         QString::fromStdString(pngPath)};
    request.timeout = 30s;
    const auto result = base::runProcess(request);
    if (!result.succeeded())
        return std::nullopt;
    // Pixel bytes equal to 10 are split as well, so only the first two parts mean anything; the
    // pixels are taken from the unsplit output below.
    const QList<QByteArray> parts = result.standardOutput.split('\n');
    if (parts.size() < 3)
        return std::nullopt;
    width = parts[0].toInt();
    height = parts[1].toInt();
    // The 2 stands for the two newlines: after "100\n98\n" the pixels start at byte 3 + 2 + 2 = 7.
    const qsizetype offset = parts[0].size() + parts[1].size() + 2;
    return std::vector<uint8_t>(result.standardOutput.begin() + offset,
                                result.standardOutput.end());
}

TEST_F(CursorChannelOverXFixes, ArrowAndIBeamGoAsStandardIdsFromTheThemeAndFromTheCoreFont) {
    channel.startCursorPolling();
    struct Case {
        const char* name;
        bool themed;
        uint8_t id;
    };
    // The expected ids run 1, 2, 1, 2, so every step changes the shape and not merely where it
    // comes from.
    for (const Case c : {Case{"left_ptr", true, 1}, Case{"xterm", true, 2},
                         Case{"left_ptr", false, 1}, Case{"xterm", false, 2}}) {
        SCOPED_TRACE(std::string(c.name) + (c.themed ? " from the theme" : " from the font"));
        // Counted before the change, so the packet is found even if it is sent before waitFor
        // begins.
        const size_t before = sent.count();
        desktop.setRootCursorByName(c.name, c.themed);
        const auto packet = sent.waitFor(before, [](const Packet& p) {
            const auto update = stream::readCursorUpdate(p);
            return update && update->kind == stream::CursorUpdateKind::standardCursor;
        });
        ASSERT_TRUE(packet) << "no standard cursor sent";
        // The predicate has already parsed this packet, so the optional holds a value.
        EXPECT_EQ(stream::readCursorUpdate(*packet)->id, c.id);
    }
}

TEST_F(CursorChannelOverXFixes, APictureCursorIsDefinedByAPngOfItsStraightColours) {
    channel.startCursorPolling();
    // Larger than 96 pixels, so drawn at its own size.
    const platform::CursorImage drawn = support::gradientCursor(100, 98, 7, 9);
    const size_t before = sent.count();
    desktop.setRootCursorFromPicture(drawn);
    const auto packet = sent.waitFor(before, [](const Packet& p) {
        const auto update = stream::readCursorUpdate(p);
        return update && update->kind == stream::CursorUpdateKind::cursorDefinition;
    });
    ASSERT_TRUE(packet) << "no cursor definition sent";
    const stream::CursorPicture picture = *stream::readCursorUpdate(*packet)->picture;
    EXPECT_EQ(picture.hotX, 7);
    EXPECT_EQ(picture.hotY, 9);
    EXPECT_EQ(picture.width, 100);
    EXPECT_EQ(picture.height, 98);

    const std::string pngPath = desktop.folder().file("cursor.png");
    // The temporary stream closes at the end of this statement, which flushes the file before
    // Python opens it.
    std::ofstream(pngPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.png.data()),
               static_cast<std::streamsize>(picture.png.size()));
    int width = 0;
    int height = 0;
    const auto rgba = decodeWithPil(pngPath, width, height);
    ASSERT_TRUE(rgba) << "PIL could not read the PNG";
    ASSERT_EQ(width, 100);
    ASSERT_EQ(height, 98);
    // One 32-bit value per drawn pixel against four bytes from PIL: 9800 pixels make 39200 bytes.
    ASSERT_EQ(rgba->size(), drawn.pixels.size() * 4);

    // Premultiplied 8-bit samples hold the colour only to within what the coverage keeps of
    // it, so undoing the premultiplication may land one step off the exact quotient.
    int worst = 0;
    for (size_t i = 0; i < drawn.pixels.size(); ++i) {
        const uint32_t pixel = drawn.pixels[i];
        const int a = static_cast<int>(pixel >> 24);
        ASSERT_EQ((*rgba)[i * 4 + 3], a) << "alpha of pixel " << i;
        // A fully transparent pixel keeps no colour to compare, and its alpha is the divisor
        // below.
        if (a == 0)
            continue;
        for (int c = 0; c < 3; ++c) {
            // Shifts of 16, 8 and 0 pick red, green and blue, the order of PIL's bytes.
            const int premultiplied = static_cast<int>((pixel >> (16 - 8 * c)) & 0xff);
            // Adding half the divisor rounds to nearest: 50 at alpha 100 gives (12750 + 50) / 100
            // = 128.
            const int straight = (premultiplied * 255 + a / 2) / a;
            worst = std::max(worst, std::abs((*rgba)[i * 4 + c] - straight));
        }
    }
    EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace host
