/*
 * Polling compares the clipboard's change count with the last one noted and broadcasts text only
 * when it differs. The other main-thread methods move that same count forward, and the any-thread
 * methods merely queue this work on the main queue.
 */
#include "host/HostClipboard.h"

#include "base/MainQueue.h"
#include "stream/StreamPacketsFromHost.h"

namespace host {

HostClipboard::HostClipboard(platform::Clipboard& clipboard, Host host)
    : clipboard_(clipboard), host_(std::move(host)) {}

void HostClipboard::pollHostClipboardOnMain() {
    // The count stays untouched here, so a change made meanwhile can still go out once somebody
    // subscribes.
    if (!host_.hasSubscribers())
        return;
    const int64_t count = clipboard_.changeCount();
    if (lastHostClipboardChangeCount_ < 0) {
        lastHostClipboardChangeCount_ = count;
        return;
    }
    if (count == lastHostClipboardChangeCount_)
        return;
    // Stored before the text is read, so a change without text is not examined again at every
    // poll.
    lastHostClipboardChangeCount_ = count;
    const std::optional<QString> text = clipboard_.text();
    if (!text || text->isEmpty())
        return;
    if (text == lastViewerText_)
        return;
    // After viewer text A, a host copy of B clears A, so copying A again is sent.
    lastViewerText_.reset();
    host_.broadcast(stream::buildHostClipboard(*text));
}

void HostClipboard::noteChangeCountOnMain() {
    lastHostClipboardChangeCount_ = clipboard_.changeCount();
}

void HostClipboard::applyViewerClipboardOnMain(const QString& text) {
    clipboard_.setText(text);
    lastViewerText_ = text;
    // Must follow setText: if the write moves the count from 7 to 8, noting 7 would make the next
    // poll see a change.
    lastHostClipboardChangeCount_ = clipboard_.changeCount();
}

void HostClipboard::pollHostClipboard() {
    base::mainQueue().async([this, alive = std::weak_ptr(alive_)] {
        if (!alive.expired())
            pollHostClipboardOnMain();
    });
}

void HostClipboard::noteChangeCount() {
    base::mainQueue().async([this, alive = std::weak_ptr(alive_)] {
        if (!alive.expired())
            noteChangeCountOnMain();
    });
}

void HostClipboard::scheduleFastClipboardProbe() {
    for (const auto delay : {kFirstProbeDelay, kSecondProbeDelay}) {
        base::mainQueue().asyncAfter(delay, [this, alive = std::weak_ptr(alive_)] {
            if (!alive.expired())
                pollHostClipboardOnMain();
        });
    }
}

}  // namespace host
