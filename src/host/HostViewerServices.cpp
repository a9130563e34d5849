/*
 * Passes each request straight to one of three parts and keeps no state of its own; the raw
 * pointers are never deleted here, so a part must still exist whenever a request reaches it.
 */
#include "host/HostViewerServices.h"

#include "host/CursorChannel.h"
#include "host/InputInjector.h"
#include "host/ViewerMicSink.h"

namespace host {

void HostViewerServices::resetCursorCache() {
    if (cursor_)
        cursor_->resetCursorCacheAsync(true);
}

void HostViewerServices::startCursorPoll() {
    if (cursor_)
        cursor_->startCursorPolling();
}

void HostViewerServices::stopCursorPoll() {
    if (cursor_)
        cursor_->stopCursorPolling();
}

void HostViewerServices::releaseAllInputs() {
    if (input_)
        input_->releaseAllInputs();
}

void HostViewerServices::stopMicSink() {
    if (mic_)
        mic_->stop();
}

}  // namespace host
