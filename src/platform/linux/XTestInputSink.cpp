#include "platform/linux/XTestInputSink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#include "platform/MacKeyCodes.h"
#include "platform/PointerButtons.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11Monitors.h"
#include "platform/linux/X11VirtualMonitors.h"

// After Qt: Xlib's macros (None, Bool, Status) break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {

namespace {

// Applications scroll a fixed step per wheel click, about an eighth of an inch. At X's nominal
// 96 dots per inch that is 12 pixels, which is what one click stands for here.
constexpr double kPixelsPerWheelClick = 12;
// A fast flick gives a few dozen clicks; a packet asking for thousands would keep the X server
// busy for seconds.
constexpr int64_t kMaxWheelClicksPerEvent = 40;

// X's wheel buttons: 4 up, 5 down, 6 left, 7 right. A positive vertical amount scrolls up and a
// positive horizontal one scrolls left, as on macOS.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

// Clients look a key's symbol up when they handle its event, in the mapping of that moment;
// spare keys keep their borrowed symbols this long after the last stroke so that every client
// has handled the strokes before they lose them.
constexpr auto kBorrowedMappingHold = std::chrono::milliseconds(100);

// The X button of a press or release; none for motion.
std::optional<unsigned> xButton(const MouseEvent& event) {
    switch (event.type) {
        case MouseEventType::leftDown:
        case MouseEventType::leftUp:
            return xButtonForWireButton(0);
        case MouseEventType::rightDown:
        case MouseEventType::rightUp:
            return xButtonForWireButton(1);
        case MouseEventType::otherDown:
        case MouseEventType::otherUp: {
            // An other button numbered as the left or right one is the middle button.
            const int64_t number = std::max<int64_t>(event.buttonNumber.value_or(2), 2);
            if (number > 255)
                return std::nullopt;
            return xButtonForWireButton(static_cast<unsigned>(number));
        }
        default:
            return std::nullopt;
    }
}

bool isPress(MouseEventType type) {
    return type == MouseEventType::leftDown || type == MouseEventType::rightDown ||
           type == MouseEventType::otherDown;
}

bool keyIsDown(const char keys[32], uint8_t keycode) {
    return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1;
}

// The flag of the held modifier that `macKeyCode` is a key of; 0 for other keys.
uint32_t modifierFlagOfKey(uint16_t macKeyCode) {
    for (const HeldModifier& modifier : heldModifiers()) {
        if (modifier.leftMacKey == macKeyCode || modifier.rightMacKey == macKeyCode)
            return modifier.flag;
    }
    return 0;
}

// The code points of UTF-16 text; a lone surrogate is no character and is skipped.
std::vector<char32_t> codePoints(const std::u16string& text) {
    std::vector<char32_t> points;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            points.push_back(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit < 0xD800 || unit >= 0xE000) {
            points.push_back(unit);
        }
    }
    return points;
}

// The keysym that types `point`; none for control characters other than line breaks and tabs.
std::optional<KeySym> keysymFor(char32_t point) {
    if (point == U'\n' || point == U'\r')
        return XK_Return;
    if (point == U'\t')
        return XK_Tab;
    if (point < 0x20 || (point >= 0x7F && point < 0xA0))
        return std::nullopt;
    if (point <= 0xFF)
        return point;  // Latin-1 keysyms are the code points
    return 0x1000000 + point;
}

bool isKeypadDigit(uint16_t macKeyCode) {
    return macKeyCode == kMacKeyKeypadDecimal ||
           (macKeyCode >= kMacKeyKeypadZero && macKeyCode <= kMacKeyKeypadSeven) ||
           macKeyCode == kMacKeyKeypadEight || macKeyCode == kMacKeyKeypadNine;
}

}  // namespace

XTestInputSink::XTestInputSink(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

XTestInputSink::~XTestInputSink() = default;

void XTestInputSink::postMouse(const MouseEvent& event) {
    if (connection_->lost())
        return;
    drainEvents();
    Display* display = connection_->display();
    // A modifier pressed and released around a plain move would be a tap of that key, and a
    // lone tap of Super opens the desktop's overview: only a press, a release or a drag gets
    // the modifiers its flags ask for.
    const std::vector<uint8_t> pressed = event.type == MouseEventType::mouseMoved
                                             ? std::vector<uint8_t>{}
                                             : pressMissingModifiers(event.flags);
    moveTo(event.point);
    if (const auto button = xButton(event))
        XTestFakeButtonEvent(display, *button, isPress(event.type) ? True : False, CurrentTime);
    releaseModifiers(pressed);
    XFlush(display);
}

void XTestInputSink::postScroll(const ScrollEvent& event) {
    if (connection_->lost())
        return;
    drainEvents();
    const auto clicks = [&](int axis, int32_t wheel, int64_t fixedPoint) -> int64_t {
        if (event.unit == ScrollUnit::line)
            return std::clamp<int64_t>(wheel, -kMaxWheelClicksPerEvent, kMaxWheelClicksPerEvent);
        // The fixed-point delta keeps the fractions of a precise scroll that the wheel rounds.
        const double amount = event.precision ? fixedPoint / 65536.0 : wheel;
        double& remainder = scrollRemainder_[axis];
        // A turn the other way starts afresh: what was left over belongs to the other way.
        if ((amount > 0 && remainder < 0) || (amount < 0 && remainder > 0))
            remainder = 0;
        remainder += amount;
        const double whole = std::trunc(remainder / kPixelsPerWheelClick);
        remainder -= whole * kPixelsPerWheelClick;
        return std::clamp<int64_t>(static_cast<int64_t>(whole), -kMaxWheelClicksPerEvent,
                                   kMaxWheelClicksPerEvent);
    };
    const int64_t vertical =
        clicks(0, event.wheel1, event.precision ? event.precision->fixedPointDelta1 : 0);
    const int64_t horizontal =
        event.wheelCount < 2
            ? 0
            : clicks(1, event.wheel2, event.precision ? event.precision->fixedPointDelta2 : 0);
    // What is left over at the end of a gesture or of its momentum goes with it.
    constexpr uint8_t kEnded = 4, kCancelled = 8;
    if (event.phases && ((event.phases->phase | event.phases->momentum) & (kEnded | kCancelled)))
        scrollRemainder_ = {};
    if (vertical == 0 && horizontal == 0)
        return;
    Display* display = connection_->display();
    const std::vector<uint8_t> pressed = pressMissingModifiers(event.flags);
    const auto click = [&](unsigned button, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
    };
    click(vertical > 0 ? kWheelUp : kWheelDown, std::abs(vertical));
    click(horizontal > 0 ? kWheelLeft : kWheelRight, std::abs(horizontal));
    releaseModifiers(pressed);
    XFlush(display);
}

void XTestInputSink::postKey(const KeyboardEvent& event) {
    if (connection_->lost())
        return;
    drainEvents();
    if (!event.text.empty()) {
        if (event.down)
            typeText(event.text);
        return;
    }
    Display* display = connection_->display();
    // Caps lock's flag is the lock's state: the server's lock follows it on each key press, set
    // directly, since a tap of the caps key presses Control on a host that maps it so. The key
    // itself posts nothing. Releases leave the lock alone: letting go of every key when a
    // viewer leaves must not turn the host's caps lock off.
    bool lockChanged = false;
    if (event.flags && event.down) {
        const bool capsWanted = *event.flags & kEventFlagCapsLock;
        lockChanged = capsWanted != lockedModifiers(LockMask);
        if (lockChanged)
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, capsWanted ? LockMask : 0);
    }
    // A changed lock is waited for, so that whoever asks the server next finds it so.
    const auto finish = [&] { lockChanged ? XSync(display, False) : XFlush(display); };
    if (event.keyCode == kMacKeyCapsLock) {
        finish();
        return;
    }
    // Where a Mac has Clear, a PC keyboard has Num Lock: Clear is typed as its own symbol.
    if (event.keyCode == kMacKeyKeypadClear) {
        if (event.down)
            typeKeysyms({XK_Clear});
        return;
    }
    const auto keycode = xKeycodeForMacKey(event.keyCode);
    if (!keycode)
        return;
    // A Mac's keypad always types digits: while the host's Num Lock is off, it is on for the
    // moment of the key.
    const unsigned numLock =
        isKeypadDigit(event.keyCode) ? XkbKeysymToModifiers(display, XK_Num_Lock) : 0;
    const bool lockNum = numLock != 0 && !lockedModifiers(numLock);
    if (lockNum)
        XkbLockModifiers(display, XkbUseCoreKbd, numLock, numLock);
    // A modifier key's own event neither needs its modifier pressed nor may see it released.
    const uint32_t flags = event.flags.value_or(0) & ~modifierFlagOfKey(event.keyCode);
    const std::vector<uint8_t> pressed = pressMissingModifiers(flags);
    XTestFakeKeyEvent(display, *keycode, event.down ? True : False, CurrentTime);
    releaseModifiers(pressed);
    if (lockNum)
        XkbLockModifiers(display, XkbUseCoreKbd, numLock, 0);
    finish();
}

bool XTestInputSink::lockedModifiers(unsigned mask) {
    XkbStateRec state{};
    if (XkbGetState(connection_->display(), XkbUseCoreKbd, &state) != Success)
        return false;
    return (state.locked_mods & mask) == mask;
}

void XTestInputSink::moveTo(EventPoint point) {
    Display* display = connection_->display();
    double x = point.x;
    double y = point.y;
    // Points are pixels unless a virtual monitor says otherwise; only then is the round trip
    // for the monitor list worth its cost on every move.
    const std::vector<X11Monitor> monitors =
        hasScaledVirtualMonitor() ? listX11Monitors(display) : std::vector<X11Monitor>{};
    for (const X11Monitor& monitor : monitors) {
        const auto geometry = virtualMonitorGeometry(monitor.name);
        if (!geometry || geometry->pointWidth <= 0 || geometry->pointHeight <= 0 ||
            (geometry->pointWidth == monitor.width && geometry->pointHeight == monitor.height))
            continue;
        if (x < monitor.x || x >= monitor.x + geometry->pointWidth || y < monitor.y ||
            y >= monitor.y + geometry->pointHeight)
            continue;
        x = monitor.x + (x - monitor.x) * monitor.width / geometry->pointWidth;
        y = monitor.y + (y - monitor.y) * monitor.height / geometry->pointHeight;
        break;
    }
    XTestFakeMotionEvent(display, DefaultScreen(display), static_cast<int>(std::lround(x)),
                         static_cast<int>(std::lround(y)), CurrentTime);
}

std::vector<uint8_t> XTestInputSink::pressMissingModifiers(uint32_t flags) {
    std::vector<uint8_t> pressed;
    uint32_t wanted = 0;
    for (const HeldModifier& modifier : heldModifiers())
        wanted |= flags & modifier.flag;
    if (wanted == 0)
        return pressed;
    Display* display = connection_->display();
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (const HeldModifier& modifier : heldModifiers()) {
        if (!(wanted & modifier.flag))
            continue;
        const auto left = xKeycodeForMacKey(modifier.leftMacKey);
        const auto right = xKeycodeForMacKey(modifier.rightMacKey);
        if (!left || keyIsDown(keys, *left) || (right && keyIsDown(keys, *right)))
            continue;
        XTestFakeKeyEvent(display, *left, True, CurrentTime);
        pressed.push_back(*left);
    }
    return pressed;
}

void XTestInputSink::releaseModifiers(const std::vector<uint8_t>& pressed) {
    for (auto keycode = pressed.rbegin(); keycode != pressed.rend(); ++keycode)
        XTestFakeKeyEvent(connection_->display(), *keycode, False, CurrentTime);
}

void XTestInputSink::typeText(const std::u16string& text) {
    std::vector<KeySym> symbols;
    for (const char32_t point : codePoints(text)) {
        if (const auto sym = keysymFor(point))
            symbols.push_back(*sym);
    }
    typeKeysyms(symbols);
}

void XTestInputSink::typeKeysyms(const std::vector<unsigned long>& symbols) {
    Display* display = connection_->display();
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* mapping = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode),
                                          maxKeycode - minKeycode + 1, &perKeycode);
    if (!mapping)
        return;
    const auto symbol = [&](int keycode, int index) {
        return index < perKeycode ? mapping[(keycode - minKeycode) * perKeycode + index]
                                  : static_cast<KeySym>(NoSymbol);
    };
    // Each character on the first key that has it without Shift, else on the first with Shift.
    std::map<KeySym, Stroke> typed;
    std::vector<uint8_t> spares;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        bool empty = true;
        for (int index = 0; index < perKeycode; ++index)
            empty = empty && symbol(keycode, index) == NoSymbol;
        if (empty)
            spares.push_back(static_cast<uint8_t>(keycode));
        for (int index = 0; index < 2; ++index) {
            const KeySym sym = symbol(keycode, index);
            const Stroke stroke{static_cast<uint8_t>(keycode), index == 1};
            if (sym == NoSymbol)
                continue;
            if (const auto [found, added] = typed.emplace(sym, stroke);
                !added && found->second.shifted && !stroke.shifted)
                found->second = stroke;
        }
    }
    XFree(mapping);
    // The highest first: no keyboard sends those.
    std::ranges::reverse(spares);

    // Characters without a key borrow the spare keys, as many as there are at a time.
    std::vector<Stroke> strokes;
    std::map<KeySym, uint8_t> borrowed;
    const auto flush = [&] {
        for (const auto& [sym, keycode] : borrowed) {
            KeySym symbols[2] = {sym, sym};
            XChangeKeyboardMapping(display, keycode, 2, symbols, 1);
        }
        typeStrokes(strokes);
        if (!borrowed.empty()) {
            XSync(display, False);
            std::this_thread::sleep_for(kBorrowedMappingHold);
            for (const auto& [sym, keycode] : borrowed) {
                KeySym symbols[2] = {NoSymbol, NoSymbol};
                XChangeKeyboardMapping(display, keycode, 2, symbols, 1);
            }
        }
        XSync(display, False);
        strokes.clear();
        borrowed.clear();
    };
    for (const KeySym sym : symbols) {
        if (const auto found = typed.find(sym); found != typed.end()) {
            strokes.push_back(found->second);
            continue;
        }
        if (spares.empty())
            continue;
        auto spare = borrowed.find(sym);
        if (spare == borrowed.end()) {
            if (borrowed.size() == spares.size())
                flush();
            spare = borrowed.emplace(sym, spares[borrowed.size()]).first;
        }
        strokes.push_back(Stroke{spare->second, false});
    }
    flush();
    drainEvents();
}

void XTestInputSink::typeStrokes(const std::vector<Stroke>& strokes) {
    Display* display = connection_->display();
    for (const Stroke& stroke : strokes) {
        const std::vector<uint8_t> pressed =
            stroke.shifted ? pressMissingModifiers(kEventFlagShift) : std::vector<uint8_t>{};
        XTestFakeKeyEvent(display, stroke.keycode, True, CurrentTime);
        XTestFakeKeyEvent(display, stroke.keycode, False, CurrentTime);
        releaseModifiers(pressed);
    }
}

void XTestInputSink::drainEvents() {
    // Every client gets the server's mapping notices, selected or not: read here, they do not
    // pile up in the connection's queue.
    Display* display = connection_->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify)
            XRefreshKeyboardMapping(&event.xmapping);
    }
}

std::shared_ptr<InputSink> makeXTestInputSink(QString displayName) {
    std::unique_ptr<X11Connection> connection = X11Connection::open(displayName);
    if (!connection)
        return nullptr;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display(), &eventBase, &errorBase, &major, &minor))
        return nullptr;
    return std::make_shared<XTestInputSink>(std::move(connection));
}

}  // namespace platform
