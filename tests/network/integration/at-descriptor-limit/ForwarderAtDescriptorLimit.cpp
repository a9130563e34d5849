// A SOCKS5 local forwarder with no descriptor to spare, for the test of a forwarder that runs out
// of them: the program lowers its own limit so that the forwarder's listening socket takes the
// last descriptor allowed, and every accept then fails with EMFILE until the test raises the
// limit from outside.
//
//   quorix-forwarder-at-descriptor-limit SOCKS_PORT TARGET_PORT
//
// Prints the forwarder's port on a line of its own, then runs until its standard input ends.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "network/Socks5LocalForwarder.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    // Descriptors are handed out lowest first: this one is the next, and the limit ends after it.
    const int next = ::dup(STDIN_FILENO);
    if (next < 0)
        return 1;
    ::close(next);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(next) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    const auto forwarder = network::Socks5LocalForwarder::create(
        std::atoi(argv[1]), QStringLiteral("127.0.0.1"), std::atoi(argv[2]), 0);
    if (!forwarder)
        return 1;
    std::printf("%d\n", forwarder->localPort());
    std::fflush(stdout);
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    return 0;
}
