/*
 * Cuts a growing byte buffer into WebSocket frames and turns them into events. The owner appends
 * received bytes, calls next() until it returns none, then calls compact() to let the consumed
 * front go. A read position marks how far parsing has come, and fragments gather separately until
 * the final one arrives. A close or an oversized message ends the reader for good, whatever is
 * appended later.
 */
#include "files/FileChannelFrameReader.h"

#include <utility>

#include "transport/WebSocketFrame.h"

namespace files {

namespace {

namespace ws = transport::websocket;

// Consumed bytes stay at the front until this many have piled up, so that a burst of small
// frames is not moved forward once per frame.
constexpr qsizetype kCompactAfter = 65536;

}  // namespace

std::optional<FileChannelFrameReader::Event> FileChannelFrameReader::next() {
    using ws::ParsedFrame;
    while (!ended_) {
        ParsedFrame frame =
            ws::parseFrame(buffer_.constData() + readPos_,
                           static_cast<std::size_t>(buffer_.size() - readPos_), kMaxMessage);
        if (frame.status == ParsedFrame::Status::incomplete)
            return std::nullopt;
        if (frame.status == ParsedFrame::Status::tooLarge) {
            ended_ = true;
            return Event{Event::Kind::tooLarge, {}};
        }
        // Advanced only for a complete frame, so an incomplete one is parsed again from its first
        // byte once more data is there.
        readPos_ += static_cast<qsizetype>(frame.frameLength);
        switch (frame.opcode) {
            case ws::kOpcodePing:
                // Returned without touching the fragments, since a ping may arrive between two
                // parts of one message.
                return Event{Event::Kind::ping, std::move(frame.payload)};
            case ws::kOpcodeClose:
                ended_ = true;
                return Event{Event::Kind::close, {}};
            case ws::kOpcodeText:
            case ws::kOpcodeBinary:
                if (frame.fin) {
                    fragments_.clear();
                    return Event{Event::Kind::message, std::move(frame.payload)};
                }
                // A new first fragment replaces a message left unfinished.
                fragments_ = std::move(frame.payload);
                continue;
            case ws::kOpcodeContinuation:
                // Each frame passed the limit alone, but the sum may not: 20 MiB held plus a 13
                // MiB fragment makes 33 MiB, over the 32 MiB allowed. Checked before appending, so
                // the buffer never grows past the limit.
                if (static_cast<uint64_t>(fragments_.size()) +
                        static_cast<uint64_t>(frame.payload.size()) >
                    kMaxMessage) {
                    ended_ = true;
                    fragments_.clear();
                    return Event{Event::Kind::tooLarge, {}};
                }
                fragments_.append(frame.payload);
                if (frame.fin)
                    return Event{Event::Kind::message, std::exchange(fragments_, QByteArray())};
                continue;
            default:
                continue;
        }
    }
    return std::nullopt;
}

void FileChannelFrameReader::compact() {
    if (readPos_ >= buffer_.size()) {
        buffer_.clear();
        readPos_ = 0;
    } else if (readPos_ >= kCompactAfter) {
        buffer_.remove(0, readPos_);
        readPos_ = 0;
    }
}

}  // namespace files
