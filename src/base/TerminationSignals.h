#pragma once

namespace base {

// SIGTERM and SIGINT as input on a pipe that the main loop watches (a QSocketNotifier on
// terminationSignalFd()): the handler only writes one byte, so the program ends through its
// own shut-down steps on the main thread. False when no pipe can be made.
bool installTerminationSignalPipe();

// The pipe's read end; -1 before installation.
int terminationSignalFd();

}  // namespace base
