// The login to the screen-sharing server, with the server's side of it (everything after its
// version: the security types, the Diffie-Hellman parameters of type 30 and the security result)
// taken from the input and sent over a real socket pair. The client may refuse, but never crash,
// hang or allocate for more than the bounded key it accepts.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/ArdLogin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    const int client = ends[0];
    const int server = ends[1];
    // The whole answer fits the socket's buffer; then the server has nothing more to say, so
    // a client that wants more bytes sees the end of the stream rather than waiting.
    if (size > 0 && ::send(server, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        std::abort();
    ::shutdown(server, SHUT_WR);

    const model::DeviceCredential credential{QStringLiteral("fuzz"), QStringLiteral("secret")};
    (void)host::performUpstreamARDHandshake(client, credential);
    ::close(client);
    ::close(server);
    return 0;
}
