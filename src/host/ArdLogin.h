#pragma once

// The client side of an RFB 3.8 login to a screen-sharing server on this machine, with the
// security types None and Apple Remote Desktop (30), plus the two blocking socket helpers it
// is built on and the check of who runs the server. The web bridge's relay and the unlock path
// both log in this way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <QByteArray>

#include "model/DeviceCredential.h"

namespace host {

// Sends every byte on a connected stream socket, repeating partial sends. False as soon as one
// send delivers nothing or fails (a peer that has gone away gives false, never SIGPIPE); true
// for empty data.
bool writeAll(int fd, std::span<const uint8_t> data);

// Receives exactly `count` bytes; none as soon as a receive reports the peer closed or fails.
std::optional<QByteArray> readExact(int fd, size_t count);

// The server's protocol version, its first message.
inline constexpr size_t kServerVersionSize = 12;

// Whether the server at the other end of `fd`, a TCP connection to 127.0.0.1, may be given the
// host's login: whether it runs as this process's user or as root, for any account may listen
// on the server's port while no server runs there. Ask once the server's version has arrived;
// before the server takes the connection the kernel names root as its owner. False when the
// connection is no loopback one or its owner cannot be told.
bool isTrustedLoopbackServer(int fd);

// How a login ended. The credentials count as sent from the write that carries them on.
enum class ArdLoginResult {
    accepted,
    // Broken off before the credentials went out: a read that ended early, a failed write, no
    // security types, a refused None login, a key length of 0 or over 512, a failed encryption.
    refusedBeforeCredentials,
    // The credentials went out and the server refused them, or their write or the server's
    // answer failed.
    rejectedAfterCredentials,
    // The server offers neither None nor type 30 (a VNC password only, say).
    noUsableType,
};

// Runs the rest of the version exchange, once the caller has read the server's version (and
// has checked who the server is), and the security handshake on `fd` up to and including the
// server's security result. Prefers None when offered, else logs in with the credential's user
// name and password (each cut to 63 UTF-8 bytes) through type 30's Diffie-Hellman exchange.
// Sends no client initialisation. Blocks without a time-out; throws std::runtime_error when
// the system's random generator fails.
ArdLoginResult performUpstreamARDHandshake(int fd, const model::DeviceCredential& cred);

}  // namespace host
