#pragma once

// Unlocking this machine's lock screen with its user's login password: the password is checked
// by the system first, then typed into the locker through synthetic input, or through a session
// with the screen-sharing server on this machine's loopback address when typing is not possible
// or did not unlock. Nothing is typed unless the screen is locked and another client (the
// locker) holds the keyboard: the keys would otherwise reach whatever window has the focus.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QString>

#include "platform/InputSink.h"
#include "platform/PasswordCheck.h"
#include "platform/ScreenCapture.h"

namespace host {

struct LocalUnlockResult {
    enum class Kind : uint8_t {
        // Unlocked, or it was not locked. `socket` is the screen-sharing session that did it,
        // still open, or -1.
        success,
        // Empty, or refused by the system's check or by the screen-sharing server's login.
        wrongPassword,
        // The password is right, but nothing was typed (the screen was not held by a locker)
        // or the unlock did not complete.
        keystrokesBlocked,
        // No screen-sharing server of this user to be reached, or one that offers no login
        // this side can make.
        localVncUnavailable,
    };

    Kind kind = Kind::wrongPassword;
    int socket = -1;

    static LocalUnlockResult success(int socket = -1) { return {Kind::success, socket}; }
    static LocalUnlockResult failure(Kind kind) { return {kind, -1}; }
};

class LocalVncUnlocker {
public:
    struct Dependencies {
        std::function<platform::PasswordVerdict(const QString& password)> checkPassword;
        std::function<bool()> isScreenLocked;
        std::function<bool()> keyboardHeldByAnotherClient;
        // None without synthetic input (no XTest): the typed unlock is left out. Used from the
        // thread that unlocks only.
        std::shared_ptr<platform::InputSink> input;
        std::function<void()> declareUserActivity;
        // The main display, whose centre the pointer is nudged to.
        std::function<platform::DisplayRect()> mainDisplayBounds;
        uint16_t vncPort = 5900;
    };

    explicit LocalVncUnlocker(Dependencies dependencies);

    // Blocking, for a few seconds at most beside the socket time-outs. `username` is only
    // given to the screen-sharing server's login; the system's check is always of the user
    // this process runs as.
    LocalUnlockResult unlock(const QString& username, const QString& password);

    // Each step of the typed unlock: true when the screen is unlocked afterwards.
    bool unlockByTyping(const QString& password);
    // `passwordChecked`: the system's check accepted the password, so that a server without a
    // usable login means the server is unavailable rather than the password wrong.
    LocalUnlockResult unlockViaLocalVnc(const QString& username, const QString& password,
                                        bool passwordChecked);

private:
    bool attemptTypeAndSubmit(const QString& password, bool clearWithEscape);
    void press(uint16_t keyCode, uint32_t flags, std::chrono::milliseconds hold);

    Dependencies deps_;
};

}  // namespace host
