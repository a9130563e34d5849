#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace files {

// The WebSocket frames of one file channel as they arrive: whole messages (fragments joined),
// pings to answer, the close, and the end a message over the limit forces. Not locked: the
// session's queue owns it.
class FileChannelFrameReader {
public:
    // The largest message, in one frame or joined from fragments.
    static constexpr uint64_t kMaxMessage = 32ull * 1024 * 1024;

    struct Event {
        enum class Kind {
            message,   // a text or binary message, whole
            ping,      // to be answered with a pong carrying the same payload
            close,     // the peer closes; nothing more is read
            tooLarge,  // a frame or a joined message beyond the limit; nothing more is read
        };
        Kind kind;
        QByteArray payload;
    };

    explicit FileChannelFrameReader(QByteArray initial = {}) : buffer_(std::move(initial)) {}

    void append(const QByteArray& data) { buffer_.append(data); }
    // The next event in the bytes so far, or none until more arrive. Pongs, reserved opcodes and
    // other control frames are passed over.
    std::optional<Event> next();
    // Lets consumed bytes go: all of them once everything was read, else once enough piled up.
    void compact();

    std::size_t buffered() const { return static_cast<std::size_t>(buffer_.size() - readPos_); }

private:
    QByteArray buffer_;
    qsizetype readPos_ = 0;
    QByteArray fragments_;
    bool ended_ = false;
};

}  // namespace files
