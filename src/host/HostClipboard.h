#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <QString>

#include "platform/Clipboard.h"

namespace host {

// The clipboard in both directions: a viewer's text goes onto the host clipboard, and changes
// of the host clipboard go out to the viewers as hostClipboard packets. The clipboard itself is
// only touched on the main thread.
class HostClipboard {
public:
    struct Host {
        std::function<bool()> hasSubscribers;  // any stream or control subscriber
        std::function<void(std::span<const uint8_t> packet)> broadcast;
    };

    static constexpr auto kFirstProbeDelay = std::chrono::milliseconds(80);
    static constexpr auto kSecondProbeDelay = std::chrono::milliseconds(220);

    HostClipboard(platform::Clipboard& clipboard, Host host);
    HostClipboard(const HostClipboard&) = delete;
    HostClipboard& operator=(const HostClipboard&) = delete;

    // Main thread. Sends the clipboard's text when it changed since the last poll; the first
    // poll only takes note, so what was there before anyone watched is not sent.
    void pollHostClipboardOnMain();
    // Main thread. What is on the clipboard now counts as seen (the cursor timer's start).
    void noteChangeCountOnMain();
    // Main thread. Puts a viewer's text on the clipboard without sending it back.
    void applyViewerClipboardOnMain(const QString& text);
    // Any thread: two extra polls soon, for a copy or cut a viewer has just typed.
    void scheduleFastClipboardProbe();
    // Any thread: the poll and the note above, on the main thread a moment later.
    void pollHostClipboard();
    void noteChangeCount();

private:
    platform::Clipboard& clipboard_;
    const Host host_;
    int64_t lastHostClipboardChangeCount_ = -1;
    // The viewer's text last put on the clipboard: a clipboard manager that takes the
    // selection over with the same text is not echoed back. Forgotten at the next other text.
    std::optional<QString> lastViewerText_;
    // Main-thread work checks it, so none runs for a clipboard that is gone.
    const std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace host
