/*
 * Gets a password into this machine's locker by one of two routes and judges the result by polling
 * the lock state, since neither route gets a direct answer from the locker. unlock() chooses the
 * route: first key codes posted to the input sink, up to two rounds, then a VNC login over
 * loopback whose session carries the password as keysyms. The calls block the calling thread, with
 * sleeps between events that pace the typing. The socket belongs to a scoped owner and leaves it
 * only on a successful unlock, when the still open session passes to the caller.
 */
#include "host/LocalVncUnlocker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "host/ArdLogin.h"
#include "platform/MacKeyCodes.h"

namespace host {

namespace {

using namespace std::chrono_literals;
using Kind = LocalUnlockResult::Kind;

constexpr uint16_t kKeyReturn = 36;
constexpr uint16_t kKeyDelete = 51;
constexpr uint16_t kKeyEscape = 53;

constexpr uint32_t kKeysymEscape = 0xff1b;
constexpr uint32_t kKeysymReturn = 0xff0d;
constexpr uint32_t kUnicodeKeysymOffset = 0x01000000;

// The typed wait is polled every 80 ms, so 2800 ms gives about 35 looks at the lock state in each
// round. The seven drain attempts of at most 150 ms bound that phase of the VNC route to about one
// second.
constexpr auto kTypedUnlockWait = 2800ms;
constexpr auto kTypedUnlockPoll = 80ms;
constexpr auto kSocketTimeout = 5s;
constexpr auto kDrainTimeout = 150ms;
constexpr int kDrainAttempts = 7;
constexpr auto kVncUnlockWait = 4500ms;
constexpr size_t kBufferSize = 4096;
constexpr size_t kServerInitHead = 24;
// One below the size of the drain buffer. A longer name is not read as a name, so the length a
// server announces cannot make this side read an arbitrary amount.
constexpr uint32_t kLongestReadName = 4095;

struct KeyStroke {
    uint16_t keyCode = 0;
    bool shifted = false;
};

// The keys of the ANSI layout by position: each row of the unshifted characters with the
// shifted ones at the same place.
struct KeyRow {
    uint16_t firstKeyCode;
    const char16_t* unshifted;
    const char16_t* shifted;
};

// A character's place in its row is its distance from the row's first key code, so the strings
// follow key codes and not the order seen on a keyboard. In the row from 18, '6' stands at index 4
// and '5' at index 5, giving codes 22 and 23. Sorting a string, or letting its two halves fall out
// of step, would type wrong characters.
constexpr KeyRow kKeyRows[] = {
    {0, u"asdfhgzxcv", u"ASDFHGZXCV"},
    {11, u"bqwerty", u"BQWERYT"},
    {18, u"123465", u"!@#$^%"},
    {24, u"=97-80", u"+(&_*)"},
    {30, u"]ou[ip", u"}OU{IP"},
    {37, u"lj'k;\\", u"LJ\"K:|"},
    {43, u",/nm.", u"<?NM>"},
    {49, u" ", u""},
    {50, u"`", u"~"},
};

// Searches row by row, the unshifted string before the shifted one. '!' is found at index 0 of the
// shifted string from 18 and becomes key 18 with Shift; 'é' is in no row and gives nullopt, which
// makes the caller send it as text.
std::optional<KeyStroke> strokeOf(char16_t character) {
    for (const KeyRow& row : kKeyRows) {
        for (uint16_t i = 0; row.unshifted[i]; ++i) {
            if (row.unshifted[i] == character)
                return KeyStroke{uint16_t(row.firstKeyCode + i), false};
        }
        for (uint16_t i = 0; row.shifted[i]; ++i) {
            if (row.shifted[i] == character)
                return KeyStroke{uint16_t(row.firstKeyCode + i), true};
        }
    }
    return std::nullopt;
}

// Sole owner of the descriptor, closed on every way out unless release() has taken it. A failed
// socket() leaves -1, which the destructor skips and the caller has to test for.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Splits the duration because tv_usec must stay below one million: 150 ms becomes 0 s and 150000
// µs. A duration of zero would switch the time-out off and let reads block without limit.
void setReceiveTimeout(int fd, std::chrono::microseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

bool connectLoopback(int fd, uint16_t port) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connect(), because on Linux the send time-out also bounds the connection attempt.
    // The receive time-out holds for the login and session start, until the drain phase shortens
    // it.
    timeval timeout{};
    timeout.tv_sec = std::chrono::seconds(kSocketTimeout).count();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// An RFB key event of eight bytes: type, down flag, two bytes of padding, then the keysym in
// big-endian order. Press and release are separate messages.
bool sendKey(int fd, uint32_t keysym, bool down) {
    std::vector<uint8_t> message{4, uint8_t(down ? 1 : 0), 0, 0};
    base::appendU32BE(message, keysym);
    return writeAll(fd, message);
}

bool sendPointer(int fd, uint16_t x, uint16_t y, uint8_t mask) {
    std::vector<uint8_t> message{5, mask};
    base::appendU16BE(message, x);
    base::appendU16BE(message, y);
    return writeAll(fd, message);
}

// The four zeros are the x and y of the area's corner, so the request covers width by height from
// the top left. Incremental asks only for what has changed.
std::vector<uint8_t> framebufferUpdateRequest(bool incremental, uint16_t width, uint16_t height) {
    std::vector<uint8_t> message{3, uint8_t(incremental ? 1 : 0), 0, 0, 0, 0};
    base::appendU16BE(message, width);
    base::appendU16BE(message, height);
    return message;
}

void pressVncKey(int fd, uint32_t keysym, std::chrono::milliseconds hold) {
    // The write results do not matter here: a session that broke off shows in the wait after.
    (void)sendKey(fd, keysym, true);
    std::this_thread::sleep_for(hold);
    (void)sendKey(fd, keysym, false);
}

// Client initialisation up to the requests for a first picture; the framebuffer's size.
std::optional<std::pair<uint16_t, uint16_t>> startSession(int fd) {
    if (!writeAll(fd, std::vector<uint8_t>{1}))
        return std::nullopt;
    // The fixed head of the server's reply is 24 bytes: width and height at 0 and 2, a 16-byte
    // pixel format from 4 that is not used here, and the name's length at 20. The name follows it
    // in the stream.
    const auto head = readExact(fd, kServerInitHead);
    if (!head)
        return std::nullopt;
    const auto bytes = base::asBytes(*head);
    const uint16_t width = base::readU16BE(bytes, 0);
    const uint16_t height = base::readU16BE(bytes, 2);
    const uint32_t nameLength = base::readU32BE(bytes, 20);
    // The name is of no use; one too long to read stays unread, as the drain below takes it.
    if (nameLength >= 1 && nameLength <= kLongestReadName)
        (void)readExact(fd, nameLength);

    const std::vector<uint8_t> pixelFormat{0, 0,   0, 0,   32, 24, 0, 1, 0, 255,
                                           0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
    // The last two bytes of this header are the number of encodings, here 5. It must match the
    // list appended below, or the server would misread where the next message starts.
    std::vector<uint8_t> encodings{2, 0, 0, 5};
    for (const int32_t encoding : {0, 16, 1, -223, -239})
        base::appendU32BE(encodings, static_cast<uint32_t>(encoding));
    if (!writeAll(fd, pixelFormat) || !writeAll(fd, encodings) ||
        !writeAll(fd, framebufferUpdateRequest(false, 1, 1)))
        return std::nullopt;
    return std::pair{width, height};
}

}  // namespace

LocalVncUnlocker::LocalVncUnlocker(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// A rejected password ends the attempt before anything is typed. An accepted one is typed if there
// is an input sink, with the VNC route as fallback; any other verdict goes to the VNC route alone,
// where the login decides. Both routes require a locked screen and a keyboard held by another
// client.
LocalUnlockResult LocalVncUnlocker::unlock(const QString& username, const QString& password) {
    if (password.isEmpty())
        return LocalUnlockResult::failure(Kind::wrongPassword);
    const platform::PasswordVerdict verdict = deps_.checkPassword(password);
    if (verdict == platform::PasswordVerdict::rejected)
        return LocalUnlockResult::failure(Kind::wrongPassword);
    const bool checked = verdict == platform::PasswordVerdict::accepted;
    // Without the system's word on the password, only the server's login may judge it.
    if (checked && deps_.input) {
        if (!deps_.isScreenLocked())
            return LocalUnlockResult::success();
        if (!deps_.keyboardHeldByAnotherClient())
            return LocalUnlockResult::failure(Kind::keystrokesBlocked);
        if (unlockByTyping(password))
            return LocalUnlockResult::success();
    }
    // Looked at again: the typed unlock may have left the screen unlocked after all, or the
    // locker may have let go of the keyboard meanwhile.
    if (!deps_.isScreenLocked())
        return LocalUnlockResult::success();
    if (!deps_.keyboardHeldByAnotherClient())
        return LocalUnlockResult::failure(Kind::keystrokesBlocked);
    return unlockViaLocalVnc(username, password, checked);
}

// Needs deps_.input to be set, which unlock() checks before calling. The pointer is moved twice,
// to the centre and then 2 units to the right, so that at least one event is a real change of
// position. The second round runs only if the first did not unlock, and starts with Escape.
bool LocalVncUnlocker::unlockByTyping(const QString& password) {
    deps_.declareUserActivity();
    std::this_thread::sleep_for(120ms);
    const platform::DisplayRect bounds = deps_.mainDisplayBounds();
    const platform::EventPoint centre{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    deps_.input->postMouse({.type = platform::MouseEventType::mouseMoved, .point = centre});
    std::this_thread::sleep_for(30ms);
    deps_.input->postMouse(
        {.type = platform::MouseEventType::mouseMoved, .point = {centre.x + 2, centre.y}});
    std::this_thread::sleep_for(180ms);
    return attemptTypeAndSubmit(password, false) || attemptTypeAndSubmit(password, true);
}

// Posts the press, holds the calling thread for `hold`, then posts the release with the same
// flags, so that the key does not stay down.
void LocalVncUnlocker::press(uint16_t keyCode, uint32_t flags, std::chrono::milliseconds hold) {
    deps_.input->postKey({.keyCode = keyCode, .down = true, .flags = flags});
    std::this_thread::sleep_for(hold);
    deps_.input->postKey({.keyCode = keyCode, .down = false, .flags = flags});
}

// One round: clear the field, type the password, submit, then watch the lock state. False can mean
// that the keyboard was not held or that the wait ran out; the caller treats both alike and the
// next round looks again.
bool LocalVncUnlocker::attemptTypeAndSubmit(const QString& password, bool clearWithEscape) {
    // The locker may have gone, or let go of the keyboard, since the last look.
    if (!deps_.isScreenLocked())
        return true;
    if (!deps_.keyboardHeldByAnotherClient())
        return false;
    platform::InputSink& input = *deps_.input;
    if (clearWithEscape) {
        press(kKeyEscape, 0, 25ms);
        std::this_thread::sleep_for(350ms);
    }
    // Clears what an earlier round or the user left in the field, by Delete, then select all and
    // Delete. Without it the password would be appended to the old text.
    press(kKeyDelete, 0, 25ms);
    std::this_thread::sleep_for(320ms);
    // Select all: Control here, where Command's place is the Super key.
    press(platform::kMacKeyA, platform::kEventFlagControl, 20ms);
    std::this_thread::sleep_for(40ms);
    press(kKeyDelete, 0, 20ms);
    std::this_thread::sleep_for(90ms);

    const char16_t* units = reinterpret_cast<const char16_t*>(password.utf16());
    for (qsizetype i = 0; i < password.size(); ++i) {
        const char16_t unit = units[i];
        const auto stroke = strokeOf(unit);
        // Shift is posted as a key of its own around the stroke, and the stroke carries the flag
        // as well. For 'A' that is Shift down, key 0 down and up with the Shift flag, Shift up
        // with no flags.
        if (stroke && stroke->shifted) {
            input.postKey({.keyCode = platform::kMacKeyShift,
                           .down = true,
                           .flags = platform::kEventFlagShift});
            std::this_thread::sleep_for(10ms);
            press(stroke->keyCode, platform::kEventFlagShift, 20ms);
            std::this_thread::sleep_for(10ms);
            input.postKey({.keyCode = platform::kMacKeyShift, .down = false, .flags = 0});
        } else if (stroke) {
            press(stroke->keyCode, 0, 20ms);
        } else {
            // A character of no key goes as text, whole: both halves of a surrogate pair.
            platform::KeyboardEvent event{.keyCode = 0, .down = true, .text = {unit}};
            const base::ScopedWipe wipeText(event.text);
            // Takes the second unit along and steps the index past it, so the loop does not send
            // it again. U+1F600, stored as D83D DE00, thus goes out as one event; a first half at
            // the very end of the string goes alone.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < password.size())
                event.text.push_back(units[++i]);
            input.postKey(event);
            std::this_thread::sleep_for(20ms);
            event.down = false;
            input.postKey(event);
        }
        std::this_thread::sleep_for(18ms);
    }
    std::this_thread::sleep_for(90ms);
    press(kKeyReturn, 0, 25ms);

    const auto deadline = std::chrono::steady_clock::now() + kTypedUnlockWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!deps_.isScreenLocked())
            return true;
        std::this_thread::sleep_for(kTypedUnlockPoll);
    }
    // A last look, since the screen may have unlocked during the final sleep, after the loop's
    // last check.
    return !deps_.isScreenLocked();
}

LocalUnlockResult LocalVncUnlocker::unlockViaLocalVnc(const QString& username,
                                                      const QString& password,
                                                      bool passwordChecked) {
    Socket socket;
    if (socket.fd() < 0 || !connectLoopback(socket.fd(), deps_.vncPort))
        return LocalUnlockResult::failure(Kind::localVncUnavailable);
    const int fd = socket.fd();
    const auto blocked = LocalUnlockResult::failure(Kind::keystrokesBlocked);

    // The version greeting is taken off the stream first, so the handshake below starts just after
    // it.
    if (!readExact(fd, kServerVersionSize))
        return blocked;
    // Another account's listener on the port gets no password.
    if (!isTrustedLoopbackServer(fd))
        return LocalUnlockResult::failure(Kind::localVncUnavailable);
    // The starting value matters: if the handshake throws, it stands, and the switch reports
    // keystrokesBlocked.
    ArdLoginResult login = ArdLoginResult::refusedBeforeCredentials;
    try {
        login = performUpstreamARDHandshake(fd, {username, password});
    } catch (const std::runtime_error&) {
        // No secure random bytes for the key exchange: nothing was sent.
    }
    switch (login) {
        case ArdLoginResult::accepted:
            break;
        case ArdLoginResult::refusedBeforeCredentials:
            return blocked;
        case ArdLoginResult::rejectedAfterCredentials:
            return LocalUnlockResult::failure(Kind::wrongPassword);
        case ArdLoginResult::noUsableType:
            return LocalUnlockResult::failure(passwordChecked ? Kind::localVncUnavailable
                                                              : Kind::wrongPassword);
    }

    const auto size = startSession(fd);
    if (!size)
        return blocked;
    const auto [width, height] = *size;

    // What the server sends is not looked at; reading it keeps its sending from stalling.
    setReceiveTimeout(fd, kDrainTimeout);
    std::array<uint8_t, kBufferSize> buffer{};
    bool fullRequestSent = false;
    for (int attempt = 0; attempt < kDrainAttempts; ++attempt) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        const bool update = got > 0 && buffer[0] == 0;
        // A chunk beginning with 0 is taken as the first picture update. Failing that, the third
        // attempt sends the request anyway, so it goes out exactly once within the seven attempts.
        // It spans the whole screen but is an incremental request.
        if (!fullRequestSent && (update || attempt == 2)) {
            (void)writeAll(fd, framebufferUpdateRequest(true, width, height));
            fullRequestSent = true;
        }
    }

    // Keeps the pointer at 100 or more on both axes even if the server reports a tiny or zero
    // size: a width of 0 gives 100, a width of 1920 gives 960.
    const auto atLeast200 = [](uint16_t value) { return std::max<uint16_t>(value, 200); };
    (void)sendPointer(fd, atLeast200(width) / 2, atLeast200(height) / 2, 0);
    std::this_thread::sleep_for(200ms);
    pressVncKey(fd, kKeysymEscape, 20ms);
    std::this_thread::sleep_for(180ms);
    // Whole code points are needed here, as one keysym stands for one character and a surrogate
    // pair must not be split. Printable ASCII is its own keysym, so 'A' is 0x41; others get the
    // Unicode offset, so '€' (0x20ac) becomes 0x010020ac.
    QList<uint> scalars = password.toUcs4();
    const base::ScopedWipe wipeScalars(scalars);
    for (const uint scalar : scalars) {
        const uint32_t keysym =
            scalar >= 0x20 && scalar <= 0x7e ? scalar : scalar + kUnicodeKeysymOffset;
        pressVncKey(fd, keysym, 18ms);
        std::this_thread::sleep_for(18ms);
    }
    std::this_thread::sleep_for(80ms);
    pressVncKey(fd, kKeysymReturn, 25ms);

    const auto deadline = std::chrono::steady_clock::now() + kVncUnlockWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The poll sets the pace of the lock checks, at most 150 ms apart while the server is
        // silent, and arriving data is read and dropped. A closed or failed connection ends the
        // wait at once, without another look at the lock state.
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, int(std::chrono::milliseconds(kDrainTimeout).count())) > 0 &&
            ::recv(fd, buffer.data(), buffer.size(), 0) <= 0)
            return blocked;
        if (!deps_.isScreenLocked())
            return LocalUnlockResult::success(socket.release());
    }
    return blocked;
}

}  // namespace host
