// A SOCKS5 local forwarder with no descriptor to spare, for the test of a forwarder that runs out
// of them: once the forwarder listens, the program lowers its own limit so that the listening
// socket holds the last descriptor allowed, and every accept then fails with EMFILE until the
// test raises the limit from outside. The forwarder is made under the full limit, since the
// sanitizers need descriptors of their own the first time they check a piece of code.
//
//   quorix-forwarder-at-descriptor-limit SOCKS_PORT TARGET_PORT
//
// Prints the forwarder's port on a line of its own, then runs until its standard input ends.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "network/Socks5LocalForwarder.h"

namespace {

void interrupt(int) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    // Without SA_RESTART: an accept waiting when the signal comes returns, and the loop asks
    // again, now under the lowered limit.
    struct sigaction action {};
    action.sa_handler = interrupt;
    ::sigaction(SIGUSR1, &action, nullptr);
    // Descriptors are handed out lowest first: the listening socket gets this one.
    const int listening = ::dup(STDIN_FILENO);
    if (listening < 0)
        return 1;
    ::close(listening);
    const auto forwarder = network::Socks5LocalForwarder::create(
        std::atoi(argv[1]), QStringLiteral("127.0.0.1"), std::atoi(argv[2]), 0);
    if (!forwarder)
        return 1;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(listening) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    // The signal goes to the one thread that does not block it: the forwarder's.
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    ::kill(::getpid(), SIGUSR1);

    std::printf("%d\n", forwarder->localPort());
    std::fflush(stdout);
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    return 0;
}
