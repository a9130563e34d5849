// What the bridge reads from a client before and after the upgrade, fed arbitrary bytes: the
// request head, its target and ticket, and WebSocket frames. None may crash, read out of bounds
// or take more bytes than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "transport/BridgeHttp.h"
#include "transport/BridgeTicket.h"
#include "transport/WebSocketFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    transport::bridgehttp::HeadReader reader;
    // Two blocks, so that a terminator split between them is exercised.
    const qsizetype half = bytes.size() / 2;
    auto step = reader.append(bytes.left(half));
    if (step == transport::bridgehttp::HeadReader::Step::needMore)
        step = reader.append(bytes.mid(half));
    if (step == transport::bridgehttp::HeadReader::Step::found) {
        if (reader.head().size() + 4 + reader.leftover().size() > bytes.size())
            std::abort();
        if (auto request = transport::bridgehttp::parseRequest(reader.head())) {
            const auto target = transport::bridgehttp::parseTarget(request->target);
            transport::verifyBridgeTicket(target.ticket, QStringLiteral("secret"),
                                          QStringLiteral("slug"), 0);
        }
    }

    // A small limit, so that the refusal of long frames is reached too.
    size_t offset = 0;
    while (size - offset >= 2) {
        const auto frame = transport::websocket::parseFrame(
            reinterpret_cast<const char*>(data) + offset, size - offset, 4096);
        if (frame.status != transport::websocket::ParsedFrame::Status::frame)
            break;
        if (frame.frameLength < 2 || frame.frameLength > size - offset ||
            static_cast<size_t>(frame.payload.size()) > frame.frameLength)
            std::abort();
        offset += frame.frameLength;
    }
    return 0;
}
