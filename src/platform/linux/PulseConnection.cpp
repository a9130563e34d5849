/*
 * Sets up and tears down a PulseAudio context with its threaded loop, and turns asynchronous
 * requests into blocking ones. State callbacks on the loop thread signal the loop, which wakes the
 * caller sleeping in waitUntil() to test its condition again. A connection that fails halfway
 * through setup is cleaned up by the destructor, which therefore copes with a missing context or
 * loop.
 */
#include "platform/linux/PulseConnection.h"

namespace platform {

std::unique_ptr<PulseConnection> PulseConnection::connect() {
    std::unique_ptr<PulseConnection> connection(new PulseConnection);
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) {
        return nullptr;
    }
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Quorix");
    if (!context) {
        return nullptr;
    }
    connection->context_ = context;
    pa_context_set_state_callback(
        context,
        [](pa_context*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        connection->loop_);
    // A desktop without a running server has no sound; starting one is not ours to do.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(connection->loop_) < 0) {
        return nullptr;
    }
    // From here the loop thread is running, so the context may be touched only under the lock.
    Lock lock(*connection);
    if (!connection->waitUntil([&] { return connection->isReady(); })) {
        return nullptr;
    }
    return connection;
}

PulseConnection::~PulseConnection() {
    if (context_) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
    }
    // The lock's scope has ended above: stopping joins the loop thread, which needs the lock to
    // finish.
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

bool PulseConnection::finish(pa_operation* operation) const {
    if (!operation) {
        return false;
    }
    // waitUntil() sleeps until signalled, and the request's own callback need not signal.
    pa_operation_set_state_callback(
        operation,
        [](pa_operation*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    waitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // The state decides, not the wait's result: a cancelled operation has ended too, but is not
    // done.
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

}  // namespace platform
