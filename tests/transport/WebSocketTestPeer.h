/*
 * Each read goes through one private step that polls, receives up to 64 KiB and appends it to a
 * buffer. The readers cut what they need off the front and leave the rest, so heads, frames and
 * raw bytes can be read in turn from one connection. A flag set at end of stream tells a closed
 * connection from a slow one. Writing uses only the descriptor, so one thread may write while
 * another reads, but two readers would race on the buffer.
 */
#pragma once

// The viewer's end of a bridge connection in tests: a blocking socket that writes raw bytes or
// masked client frames and reads server frames back, every read bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>

#include <chrono>
#include <optional>

namespace transport::test {

class WebSocketTestPeer {
public:
    // Takes ownership of the descriptor. A value of -1 is accepted: writes then fail at once,
    // while reads wait out their limit, because poll ignores negative descriptors.
    explicit WebSocketTestPeer(int fd) : fd_(fd) {}
    ~WebSocketTestPeer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice. This also rules out moves, which is why the
    // tests hand peers around in unique_ptr.
    WebSocketTestPeer(const WebSocketTestPeer&) = delete;
    WebSocketTestPeer& operator=(const WebSocketTestPeer&) = delete;

    // A TCP connection to 127.0.0.1:port, or an invalid peer.
    static int connectTo(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Success means only that the kernel has queued the connection. The listener may not have
        // accepted it yet, so a test that depends on that has to wait.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int fd() const { return fd_; }

    // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
    // connection into false instead of a SIGPIPE that ends the process. There is no deadline: it
    // blocks while the other end does not read.
    bool write(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.constData() + sent,
                                     static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    // A masked client frame, as browsers send them.
    static QByteArray clientFrame(uint8_t opcode, const QByteArray& payload) {
        QByteArray frame;
        frame.append(static_cast<char>(0x80 | opcode));
        const auto length = static_cast<uint64_t>(payload.size());
        if (length <= 125) {
            frame.append(static_cast<char>(0x80 | length));
        } else if (length <= 0xFFFF) {
            // 0x80 is the mask bit and 126 announces a 16-bit length, high byte first: 300 bytes
            // give 0xFE, 0x01, 0x2C.
            frame.append(static_cast<char>(0x80 | 126));
            frame.append(static_cast<char>(length >> 8));
            frame.append(static_cast<char>(length));
        } else {
            frame.append(static_cast<char>(0x80 | 127));
            for (int i = 0; i < 8; ++i)
                frame.append(static_cast<char>(length >> (56 - 8 * i)));
        }
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(key, 4);
        for (qsizetype i = 0; i < payload.size(); ++i)
            frame.append(payload[i] ^ key[i % 4]);
        return frame;
    }

    // Exactly `count` bytes, or none when the peer closed or the time ran out.
    std::optional<QByteArray> readExactly(
        qsizetype count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // Fixed once, so data trickling in cannot extend the wait. A count of zero returns at
        // once, and after a time-out the bytes received so far stay buffered.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffer_.size() < count) {
            if (!fill(deadline))
                return std::nullopt;
        }
        QByteArray out = buffer_.left(count);
        buffer_.remove(0, count);
        return out;
    }

    // Everything up to and including the first CR LF CR LF.
    std::optional<QByteArray> readHead(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Searches the whole buffer each time, so an end mark split between two receives is
            // still found.
            const qsizetype at = buffer_.indexOf("\r\n\r\n");
            if (at >= 0) {
                QByteArray head = buffer_.left(at + 4);
                buffer_.remove(0, at + 4);
                return head;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Reads until the peer closes; the bytes it sent before.
    std::optional<QByteArray> readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_) {
            // A false from fill means either time-out or close; only closed_ tells them apart. An
            // empty result therefore means closed without data, and none means still open.
            if (!fill(deadline) && !closed_)
                return std::nullopt;
        }
        QByteArray out = buffer_;
        buffer_.clear();
        return out;
    }

    struct Frame {
        uint8_t opcode;
        QByteArray payload;
    };
    // One unmasked server frame.
    std::optional<Frame> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto header = readExactly(2, limit);
        if (!header)
            return std::nullopt;
        const uint8_t opcode = static_cast<uint8_t>((*header)[0]) & 0x0F;
        uint64_t length = static_cast<uint8_t>((*header)[1]) & 0x7F;
        if (length >= 126) {
            // Each of the up to three reads gets the full limit, so a frame may take longer than
            // one limit.
            auto extended = readExactly(length == 126 ? 2 : 8, limit);
            if (!extended)
                return std::nullopt;
            // The 126 or 127 was only a marker. The real length is built high byte first, so 0x01,
            // 0x00 gives 256.
            length = 0;
            for (char c : *extended)
                length = (length << 8) | static_cast<uint8_t>(c);
        }
        auto payload = readExactly(static_cast<qsizetype>(length), limit);
        if (!payload)
            return std::nullopt;
        return Frame{opcode, *payload};
    }

    // True when the peer closes (reads give end of stream) within the limit.
    bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // On a time-out the received bytes stay buffered, so checking that a connection is still
        // open loses nothing.
        return readToEnd(limit).has_value();
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (closed_)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the value is negative, which poll would take as no limit at all.
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly end and -1 an error such as a reset; both count as closed, for good.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, n);
        return true;
    }

    int fd_;
    QByteArray buffer_;
    bool closed_ = false;
};

}  // namespace transport::test
