/*
 * Turns SIGTERM and SIGINT into bytes on a process-wide pipe, whose read end is handed out for an
 * event loop to watch.
 */
#include "base/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace base {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

bool installTerminationSignalPipe() {
    // A repeated call keeps the existing pipe. With non-blocking ends, the handler's write fails
    // on a full pipe instead of hanging.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

int terminationSignalFd() {
    return signalPipe[0];
}

}  // namespace base
