// Writes the seed inputs of the fuzz targets, each made by the system's own writers where it has
// one (the viewer's and the host's packet builders, the Opus encoder, the SOCKS5 header writer),
// into <folder>/<target>/. Run once after a change of a wire format, and commit what it writes:
//   build-fuzz/fuzz/make_seeds fuzz/corpus

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "EncodedTestStream.h"

#include "files/FileChannelMessages.h"
#include "stream/OpusAudioEncoder.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"
#include "transport/Socks5UdpRelay.h"
#include "transport/WebSocketFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The corpus folder. main sets it before the first call that leads to write, which puts each
// target's folder beneath it.
QString root;

// Makes the target's folder if needed and replaces an older seed of the same name. Files under
// names no longer written here stay where they are.
void write(const char* target, const char* name, const Bytes& bytes) {
    const QString folder = root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    // A short write counts as a failure just like a failed open. Either ends the whole program
    // with status 1, and the seeds written before it stay on disk.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) !=
            qint64(bytes.size())) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

// The terminating zero is left out, so a target sees only the JSON text.
Bytes text(const char* json) {
    return Bytes(json, json + std::char_traits<char>::length(json));
}

// Packets one after another, each after its two-byte big-endian length, as PacketRun.h reads
// them.
Bytes chain(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& packet : packets) {
        // The high byte goes first: a packet of 300 bytes gets 0x01 0x2C. The two casts keep only
        // the low 16 bits of the size, so a packet must not exceed 65535 bytes.
        out.push_back(static_cast<uint8_t>(packet.size() >> 8));
        out.push_back(static_cast<uint8_t>(packet.size()));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

// Encodes one block of a quiet sine tone, the same in both channels. Each call starts a new
// encoder, so a packet does not depend on the calls before it.
Bytes opusPacket() {
    std::vector<float> samples(2 * 960);
    for (size_t i = 0; i < 960; ++i)
        samples[2 * i] = samples[2 * i + 1] = 0.3f * std::sin(float(i) * 0.06f);
    platform::AudioSampleBuffer buffer;
    buffer.channelCount = 2;
    buffer.frameCount = 960;
    // Both channels are interleaved in the first buffer: 1920 floats, 7680 bytes. The span only
    // borrows them, so samples has to live until encode is done.
    buffer.buffers[0] =
        std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
    stream::OpusAudioEncoder encoder(64000);
    Bytes packet;
    // The bytes are copied inside the callback because the span is only handed to it for the call.
    // If the encoder gave several packets the last would remain, and if it gave none the result
    // would be empty.
    encoder.encode(buffer, [&](std::span<const uint8_t> p) { packet.assign(p.begin(), p.end()); });
    return packet;
}

void viewerPackets() {
    using namespace stream;
    const char* t = "viewer_packets_fuzz";
    // The order makes a drag: the button goes down at 100, 200, the pointer moves, and the button
    // comes up at 300, 400. The release of all inputs comes last, after the chain has built up
    // some state.
    write(t, "pointer",
          chain({buildPointerMove({100, 200, PointerDelta{3, -4}, 0, 0, 1}),
                 buildMouseButton({0, true, 2, 100, 200, 0x08, 1, 1}),
                 buildPointerMove({300, 400, PointerDelta{200, 200}, 1, 0x08, 1}),
                 buildMouseButton({0, false, 2, 300, 400, 0, 0, 1}),
                 buildRelativeMove({5, -5, 0, 0}), buildReleaseAllInputs()}));
    // The second scroll adds the sixteenths flag and other phases to what the first one carries.
    // The last gesture leaves its optional field out where the one before gives 0, so both
    // encodings appear.
    write(
        t, "scroll-gesture",
        chain({buildScrollWheel({0, -40, 32768, 32768, kScrollFlagContinuous | kScrollFlagPhases,
                                 ScrollPhases{1, 0}, 0}),
               buildScrollWheel({0, -80, 32768, 32768,
                                 kScrollFlagContinuous | kScrollFlagPhases | kScrollFlagSixteenths,
                                 ScrollPhases{4, 1}, 0x02}),
               buildGesture({GestureKind::magnify, 150, 1, 1000, 1000, 0}),
               buildGesture({GestureKind::smartMagnify, 0, 0, 1000, 1000, std::nullopt})}));
    // Key 8 goes down and up while 56 is held, so the presses nest. The text holds an accented
    // letter and an emoji beyond the basic plane, which a QString stores as a surrogate pair.
    write(t, "keys-text",
          chain({buildKeyEvent({56, true, 0x20000}), buildKeyEvent({8, true, 0x100000}),
                 buildKeyEvent({8, false, 0x100000}), buildKeyEvent({56, false, 0}),
                 buildTextInput(QStringLiteral("h\u00e9llo \U0001F600")),
                 buildClientClipboard(QStringLiteral("copied text")),
                 buildUnlockRequest(QStringLiteral("hunter2"))}));
    // The ping's value has four different bytes, so their order shows in the seed. Sound is
    // switched off and then on again, which makes the two toggles a change of state each way.
    write(t, "session",
          chain({buildClientCapabilities(0x3F), buildPing(0x01020304),
                 buildQualitySettings({8000, 60, 100}), buildQualityCoarse({6, 30, 75}),
                 buildKeyFrameRequest(), buildVideoAck({4096, 35}), buildSelectDisplay(1),
                 buildCursorRequest(3), buildAudioToggle(false), buildAudioToggle(true)}));
    write(t, "punch",
          chain({buildPunchRequest(
              {77,
               QStringLiteral("198.51.100.9"),
               40001,
               40002,
               {{QStringLiteral("198.51.100.9"), 40003}, {QStringLiteral("10.0.0.5"), 40004}},
               QStringLiteral("192.168.1.30"),
               40005})}));
    write(t, "display-mic",
          chain({buildVirtualDisplayChange({true, model::VirtualDisplayPreset::fhd1080}),
                 buildMatchWindow({1440, 900, true, 120}), buildMicPacket(opusPacket()),
                 buildMicPacket(opusPacket())}));
}

// These seeds are single packets without the length prefix of chain, because the target hands its
// whole input to each reader as one packet.
void hostPackets() {
    using namespace stream;
    const char* t = "host_packets_fuzz";
    const Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40};
    const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
    // The builder returns an optional that is dereferenced unchecked, so the parameter sets given
    // here must be ones it accepts. The same holds for the HEVC configuration below, which borrows
    // this sps and pps: its target only splits packets and decodes no video.
    write(t, "h264-config", *buildH264Config({1920, 1080, sps, pps}));
    const Bytes vps{0x40, 0x01, 0x0C, 0x01};
    write(t, "hevc-config", *buildHevcConfig({1920, 1080, vps, sps, pps}));
    // The first four bytes are the big-endian length of the five that follow. Change both
    // together.
    const Bytes nal{0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x33};
    write(t, "video-frame", buildVideoFrame(kVideoFlagKeyFrame, 123456, nal));
    write(t, "pong", buildPong(0x01020304, 60, 8000));
    // Just the PNG signature and the start of its first chunk, not a whole picture. The target
    // checks where these bytes lie and does not decode them.
    const Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
    write(t, "cursor-definition", buildCursorDefinition(7, 3, {4.5f, 2, 32, 32, png}));
    write(t, "display-list",
          buildDisplayList(2, {{1, QStringLiteral("Built-in"), 1440, 900, true},
                               {2, QStringLiteral("Quorix Virtual Display"), 1920, 1080, false}}));
    write(
        t, "diagnostics",
        buildHostDiagnostics({true, false, true, QStringLiteral("x265"), 4.2, 18.7, 60, 8000, 1}));
    write(t, "punch-reply",
          buildPunchReply(
              {77, QStringLiteral("203.0.113.7"), 6089, QStringLiteral("192.168.1.20"), 6089}));
    write(t, "lock-state", buildLockState({true, true, UnlockStatus::wrongPassword}));
}

// Messages of a viewer's file channel in binary frames, after the first byte that sets the size
// of each read; `split` sends the first message in two fragments.
Bytes fileChannelStream(uint8_t readSize, const std::vector<QByteArray>& messages, bool split) {
    // The target adds one to this byte to get its read size: 63 gives reads of 64 bytes, 255 gives
    // 256 and 7 gives 8.
    Bytes out{readSize};
    const auto append = [&](const QByteArray& frame) {
        out.insert(out.end(), frame.begin(), frame.end());
    };
    // The span borrows the array's bytes. A temporary passed here lives until the end of the full
    // expression, which covers the encodeServerFrame call around it.
    const auto asSpan = [](const QByteArray& bytes) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size()));
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (split && i == 0) {
            // Halving rounds down, so a message of 101 bytes is cut into 50 and 51. The second
            // fragment starts at first.size(), so no byte is lost or repeated.
            const QByteArray first = messages[i].left(messages[i].size() / 2);
            QByteArray frame = transport::websocket::encodeServerFrame(2, asSpan(first));
            // Keeps opcode 2, binary, but clears the top bit that marks a final frame. Without
            // this the reader would take the half message as complete. The next frame has opcode
            // 0, a continuation, and ends the message.
            frame[0] = static_cast<char>(0x02);
            append(frame);
            append(
                transport::websocket::encodeServerFrame(0, asSpan(messages[i].mid(first.size()))));
            continue;
        }
        append(transport::websocket::encodeServerFrame(2, asSpan(messages[i])));
    }
    // A ping closes the stream, so a control frame follows the data frames in each of these seeds.
    append(transport::websocket::encodeServerFrame(9, asSpan("ping")));
    return out;
}

void fileChannel() {
    using files::FileTransferUtils::encodeChunkPacket;
    using files::FileTransferUtils::encodeJSONMessage;
    const char* t = "file_channel_fuzz";
    // Malformed JSON would not stop the program: fromJson then gives a null document, whose object
    // is empty, and the seed would hold an empty request. Check the text when editing a request.
    const auto request = [](const char* json) {
        return encodeJSONMessage(1, QJsonDocument::fromJson(json).object());
    };
    const QByteArray payload(300, 'p');
    // Two of these chunks make up the 600 bytes that upload_start announces, and they carry the
    // same transfer id as the requests around them. Changing the payload size, the number of
    // chunks or the id means changing those requests too.
    const auto chunk = [&](uint32_t seq) {
        return *encodeChunkPacket(
            3, QStringLiteral("0B9E4B7C-1F2A-4C2E-9D59-0E5C3D6A7B8C"), seq,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.constData()),
                                     static_cast<std::size_t>(payload.size())));
    };
    write(t, "browse",
          fileChannelStream(63,
                            {request(R"({"op":"list","reqId":"1","path":"~/Documents"})"),
                             request(R"({"op":"mkdir","reqId":"2","parentPath":"","name":"New"})")},
                            false));
    // The messages follow a whole upload in order: start, chunks 0 and 1, finish. The start
    // request is the one sent in two fragments. A chunk holds 300 bytes of payload, so even reads
    // of 256 bytes cannot bring one in whole.
    write(
        t, "upload",
        fileChannelStream(
            255,
            {request(R"({"op":"upload_start","transferId":"0B9E4B7C-1F2A-4C2E-9D59-0E5C3D6A7B8C",)"
                     R"("destDir":"","fileName":"a.txt","totalBytes":600,"isArchive":false})"),
             chunk(0), chunk(1),
             request(
                 R"({"op":"upload_finish","transferId":"0B9E4B7C-1F2A-4C2E-9D59-0E5C3D6A7B8C"})")},
            true));
    // With reads of 8 bytes, each request is spread over several of them, and the reader has to
    // hold an unfinished frame between calls.
    write(t, "download",
          fileChannelStream(
              7,
              {request(R"({"op":"download_start","transferId":"d","path":"/etc/hostname"})"),
               request(R"({"op":"download_ack","transferId":"d","ackSeq":1})"),
               request(R"({"op":"download_cancel","transferId":"d"})")},
              false));
}

Bytes pngOf(int width, int height, QColor colour) {
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(colour);
    QByteArray png;
    // The buffer writes straight into png and does not own it, so png is declared first and
    // outlives it.
    QBuffer buffer(&png);
    picture.save(&buffer, "PNG");
    return Bytes(png.begin(), png.end());
}

// The parameter sets, a key frame and the frames after it, from the real encoder.
std::vector<Bytes> encodedVideo(platform::VideoCodec codec) {
    // Both codecs are asked for in turn, so the machine that makes the seeds needs an encoder for
    // each. If one is missing, the program ends here with status 1.
    viewer::test::TestStreamEncoder encoder(codec, 160, 96, 300'000);
    if (!encoder.ready()) {
        std::fprintf(stderr, "make_seeds: no encoder for the video seeds\n");
        std::exit(1);
    }
    std::vector<Bytes> packets;
    for (int frame = 0; frame < 3; ++frame) {
        const std::optional<platform::EncodedSample> sample = encoder.encode(frame, frame == 0);
        // The encoder may give no sample for a frame. That frame is skipped, and the later ones
        // keep their own times: 0, 33 and 66.
        if (!sample)
            continue;
        // The sample itself decides, not the request for a key frame, so the parameter sets come
        // directly before each key frame the encoder really made.
        if (sample->keyFrame)
            packets.push_back(viewer::test::configPacketOf(*sample));
        packets.push_back(viewer::test::framePacketOf(*sample, uint32_t(frame) * 33));
    }
    return packets;
}

void viewerController() {
    using namespace stream;
    const char* t = "viewer_controller_fuzz";
    write(t, "video-h264", chain(encodedVideo(platform::VideoCodec::h264)));
    write(t, "video-hevc", chain(encodedVideo(platform::VideoCodec::hevc)));
    const Bytes arrow = pngOf(16, 16, Qt::red);
    // The cursor definition below gives this picture as 24 by 12, half its pixels each way, while
    // the red one is given at its full 16 by 16.
    const Bytes wide = pngOf(48, 24, Qt::blue);
    // The order matters. The first cached reference repeats the 3 of the definition before it, the
    // second names 9, which nothing in this chain defines, and the legacy reference repeats the 4
    // of the legacy definition.
    write(t, "cursors",
          chain({buildCursorImage({1, 1, 16, 16, arrow}), buildStandardCursor(1, 2),
                 buildCursorDefinition(2, 3, {4.5f, 2, 24, 12, wide}), buildCachedCursorRef(3, 3),
                 buildCachedCursorRef(4, 9), buildStandardCursor(3, 5),
                 buildLegacyCursorDefinition(4, {0, 0, 16, 16, arrow}),
                 buildLegacyCachedCursorRef(4)}));
    write(t, "session-state",
          chain({buildPong(0, 60, 8000),
                 buildVirtualDisplayState(true, true, model::VirtualDisplayPreset::qhd1440),
                 buildDisplayList(
                     2, {{1, QStringLiteral("Built-in"), 1440, 900, true},
                         {2, QStringLiteral("Quorix Virtual Display"), 1920, 1080, false}}),
                 buildHostDiagnostics(
                     {true, false, true, QStringLiteral("x265"), 4.2, 18.7, 60, 8000, 1}),
                 buildHostClipboard(QStringLiteral("from the host \u00e9")),
                 buildPunchReply({77, QStringLiteral("203.0.113.7"), 6089,
                                  QStringLiteral("192.168.1.20"), 6089})}));
    // The first and last states both carry the status none and differ in their first field, with
    // the three failure statuses between them.
    write(t, "lock-states",
          chain({buildLockState({true, true, UnlockStatus::none}),
                 buildLockState({true, false, UnlockStatus::wrongPassword}),
                 buildLockState({true, true, UnlockStatus::localVncUnavailable}),
                 buildLockState({true, true, UnlockStatus::keystrokesBlocked}),
                 buildLockState({false, true, UnlockStatus::none})}));
    // Two packets in one run, so that the second meets whatever state the first leaves.
    write(t, "sound", chain({buildAudioPacket(opusPacket()), buildAudioPacket(opusPacket())}));
}

// A binding success response carrying an XOR-MAPPED-ADDRESS of 203.0.113.7:40001.
Bytes stunResponse() {
    // The message type, the length of what follows the 20-byte header, and the fixed cookie. The
    // length 0x000C is 12: four bytes of attribute header and eight of value. The loop then adds
    // the 12-byte transaction id.
    Bytes m{0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i)
        m.push_back(static_cast<uint8_t>(0x10 + i));
    // The port is combined with the upper half of the cookie: 40001 is 0x9C41, and with 0x2112 it
    // becomes 0xBD53. The address is combined with the whole cookie in the same way.
    const uint16_t port = 40001 ^ 0x2112;
    const uint32_t ip = ((203u << 24) | (0u << 16) | (113u << 8) | 7u) ^ 0x2112A442u;
    const Bytes attribute{0x00,
                          0x20,
                          0x00,
                          0x08,
                          0x00,
                          0x01,
                          uint8_t(port >> 8),
                          uint8_t(port),
                          uint8_t(ip >> 24),
                          uint8_t(ip >> 16),
                          uint8_t(ip >> 8),
                          uint8_t(ip)};
    m.insert(m.end(), attribute.begin(), attribute.end());
    return m;
}

// Puts the selector byte in front of the reply. In the calls below, 0 goes with a bare STUN
// answer, 1 with a relayed one, 2 with the connect replies and 3 with the associate replies.
Bytes prefixed(uint8_t selector, const Bytes& rest) {
    Bytes out{selector};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void proxyAndStunReplies() {
    const char* t = "proxy_and_stun_replies_fuzz";
    write(t, "stun-answer", prefixed(0, stunResponse()));
    // The optional is dereferenced unchecked, so the address must stay a valid IPv4 literal.
    const auto header =
        *transport::Socks5UdpRelay::makeIPv4Header(QStringLiteral("203.0.113.1"), 3478);
    write(t, "relayed-stun", prefixed(1, transport::Socks5UdpRelay::wrap(header, stunResponse())));
    // The proxy's method choice, then its reply with the bound address in each of its forms.
    write(t, "connect-ipv4", prefixed(2, {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x3E, 0x81}));
    // The name is preceded by its length, 9 for localhost, and followed by the two-byte port, 80.
    write(t, "connect-domain",
          prefixed(2, {5, 0, 5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}));
    Bytes ipv6{5, 0, 5, 0, 0, 4};
    ipv6.resize(ipv6.size() + 16, 0);
    // Sets the last of the 16 address bytes, which makes the IPv6 loopback address. It has to come
    // before the port is appended, or it would change the port instead.
    ipv6.back() = 1;
    ipv6.insert(ipv6.end(), {0x1F, 0x90});
    write(t, "associate-ipv6", prefixed(3, ipv6));
    write(t, "associate-ipv4", prefixed(3, {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0x3E, 0x82}));
}

void ardLogin() {
    const char* t = "ard_login_fuzz";
    // One security type on offer, type 1 for no authentication, then a four-byte result of zero
    // for success.
    write(t, "none", {1, 1, 0, 0, 0, 0});
    // Type 30 with a 128-byte key: generator 2, an odd prime-sized modulus and a server value.
    Bytes ard{2, 2, 30, 0, 2, 0, 128};
    // The first byte sets the top bit, so the modulus uses its full 1024 bits, and the last byte
    // makes it odd.
    for (int i = 0; i < 128; ++i)
        ard.push_back(i == 0 ? 0xFF : i == 127 ? 0x61 : static_cast<uint8_t>(0x9E ^ i));
    // The cast wraps at 256: byte 29 is 53 + 203, which becomes 0. The first byte, 0x35, is below
    // the modulus's 0xFF, so the server's value is the smaller number.
    for (int i = 0; i < 128; ++i)
        ard.push_back(static_cast<uint8_t>(0x35 + 7 * i));
    ard.insert(ard.end(), {0, 0, 0, 0});
    write(t, "ard", ard);
    // Type 30 alone, with a one-byte key length: generator 2, modulus 0xFB and server value 5. The
    // result at the end is 1, a failure.
    write(t, "refused", {1, 30, 0, 2, 0, 1, 0xFB, 0x05, 0, 0, 0, 1});
}

void peerJson() {
    const char* t = "peer_json_fuzz";
    // The three entries differ in form: addresses with and without a prefix length, a mapped
    // range, a plain list of two ranges and no ranges, latencies given and left out.
    write(t, "routes", text(R"([
 {"hostname": "self", "ipv4": "10.144.1.1/16", "next_hop_hostname": "Local"},
 {"hostname": "studio", "ipv4": "10.144.3.7/16", "proxy_cidrs": "127.0.0.1/32->10.145.3.7/32",
  "next_hop_hostname": "studio", "path_latency": 12, "next_hop_lat": 9.5},
 {"hostname": "bare", "ipv4": "10.144.4.4", "proxy_cidrs": "10.145.4.4/32, 10.9.9.9/32"}
])"));
    // The server time has a fraction, so a reader meets a number that is not whole.
    write(t, "info", text(R"({"name": "Studio", "slug": "studio", "sshUser": "ada",
 "lanIp": "192.168.1.20", "meshIp": "10.144.3.7", "osVersion": "Debian 13",
 "screenSharingEnabled": true, "sshEnabled": true, "webBridgeEnabled": true,
 "serverTime": 1767225600000.5})"));
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong call ends with status 2, apart from the 1 of a seed that could not be made.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
        return 2;
    }
    root = QString::fromLocal8Bit(argv[1]);
    // The groups write to folders of their own and pass nothing to each other, so their order is
    // free. It only decides which seeds already exist if one of them ends the program.
    viewerPackets();
    hostPackets();
    viewerController();
    fileChannel();
    proxyAndStunReplies();
    ardLogin();
    peerJson();
    return 0;
}
