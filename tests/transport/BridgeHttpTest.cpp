/*
 * Exercises the text side of a bridge's HTTP handshake with literal bytes and no socket. A
 * HeadReader gathers blocks until the blank line that ends a request head, parseRequest splits
 * that head into target and headers, and parseTarget takes the path and ticket out of the target.
 * The last test compares whole responses byte for byte, so a change in header order or spacing
 * fails here too.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "transport/BridgeHttp.h"

using namespace transport::bridgehttp;
using Step = HeadReader::Step;

// The closing blank line is spread over three blocks, so the reader has to match it across block
// borders. The head comes back without that blank line, and what follows it is kept for the next
// protocol.
TEST(BridgeHttpHead, FindsTheEndAcrossBlocksAndKeepsTheBytesAfterIt) {
    HeadReader reader;
    EXPECT_EQ(reader.append("GET /stream HTTP/1.1\r\nHost: x\r"), Step::needMore);
    EXPECT_EQ(reader.append("\n\r"), Step::needMore);
    EXPECT_EQ(reader.append(QByteArray("\n\x82\x01", 3) + "A"), Step::found);
    EXPECT_EQ(reader.head(), QByteArray("GET /stream HTTP/1.1\r\nHost: x"));
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // \x01 escape.
    EXPECT_EQ(reader.leftover(), QByteArray("\x82\x01"
                                            "A",
                                            3));
}

TEST(BridgeHttpHead, WaitsUpTo16384BytesForTheEnd) {
    // The limit applies while the end is still missing: 16384 bytes may wait, and the four bytes
    // that end the head may then go past it.
    HeadReader atLimit;
    EXPECT_EQ(atLimit.append(QByteArray(16384, 'a')), Step::needMore);
    EXPECT_EQ(atLimit.append("\r\n\r\n"), Step::found);

    HeadReader overLimit;
    EXPECT_EQ(overLimit.append(QByteArray(16384, 'a')), Step::needMore);
    EXPECT_EQ(overLimit.append("a"), Step::tooLarge);

    // A head that ends in the block that crosses the limit is still taken.
    HeadReader crossing;
    EXPECT_EQ(crossing.append(QByteArray(16000, 'a')), Step::needMore);
    // 16000 + 380 + 4 puts the end of the head at exactly 16384 bytes, while the buffer as a whole
    // reaches 21384.
    EXPECT_EQ(crossing.append(QByteArray(380, 'a') + "\r\n\r\n" + QByteArray(5000, 'b')),
              Step::found);
    EXPECT_EQ(crossing.leftover().size(), 5000);
}

TEST(BridgeHttpRequest, ReadsTheTargetAndHeaders) {
    const auto request = parseRequest(
        "GET  /stream?ticket=1.ab  HTTP/1.1\r\n"
        "SEC-WEBSOCKET-KEY: first\r\n"
        " Sec-WebSocket-Key\t:  second \r\n"
        "no colon here\r\n"
        "X-Empty:\r\n"
        "Cf-Connecting-Ip: 203.0.113.9");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, QStringLiteral("/stream?ticket=1.ab"));
    // Names are trimmed and matched in lower case, and the later of two equal names wins.
    EXPECT_EQ(request->header("sec-websocket-key"), QStringLiteral("second"));
    EXPECT_EQ(request->header("cf-connecting-ip"), QStringLiteral("203.0.113.9"));
    EXPECT_TRUE(request->headers.count("x-empty"));
    // Two key lines share one entry and the line without a colon is dropped, which leaves the key,
    // x-empty and cf-connecting-ip.
    EXPECT_EQ(request->headers.size(), 3u);
}

TEST(BridgeHttpRequest, RefusesWhatHasNoTarget) {
    EXPECT_FALSE(parseRequest("GET"));
    EXPECT_FALSE(parseRequest("   "));
    EXPECT_FALSE(parseRequest(""));
    // The bytes FF and FE never occur in UTF-8, so this target is refused although it is there.
    EXPECT_FALSE(parseRequest("GET /\xff\xfe HTTP/1.1"));
    // Neither the method nor the version is looked at.
    EXPECT_TRUE(parseRequest("BREW /health"));
}

TEST(BridgeHttpTarget, PathAndTicket) {
    struct Case {
        const char* target;
        bool parsed;
        const char* path;
        const char* ticket;
    };
    // The first of two tickets counts, percent escapes are decoded, and an absolute URL loses its
    // scheme and host. A broken escape or a backslash refuses the whole target, leaving path and
    // ticket empty.
    const Case cases[] = {
        {"/info?ticket=12.ab", true, "/info", "12.ab"},
        {"/control?x=1&ticket=12.ab&ticket=99.cd", true, "/control", "12.ab"},
        {"/stream/?ticket=5.e", true, "/stream/", "5.e"},
        {"/?ticket", true, "/", ""},
        {"/stream", true, "/stream", ""},
        {"/info?ticket=12%2Eab", true, "/info", "12.ab"},
        {"/%zz?ticket=12.ab", false, "", ""},
        {"/a\\b?ticket=12.ab", false, "", ""},
        {"http://example.test/info?ticket=12.ab", true, "/info", "12.ab"},
        // Only printable ASCII: a byte above 0x7E or a control character is no URL reference,
        // even where a lenient URL parser would take it in.
        {"/caf\xc3\xa9?ticket=12.ab", false, "", ""},
        {"/info?ticket=12.ab\xe2\x80\x8b", false, "", ""},
        {"/info\t?ticket=12.ab", false, "", ""},
        {"/info?ticket=12.ab\x01", false, "", ""},
        {"/info\x7f?ticket=12.ab", false, "", ""},
        {"/caf%C3%A9?ticket=12.ab", true, "/caf\xc3\xa9", "12.ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Target target = parseTarget(QString::fromUtf8(c.target));
        EXPECT_EQ(target.parsed, c.parsed);
        EXPECT_EQ(target.path, QString::fromUtf8(c.path));
        EXPECT_EQ(target.ticket, QString::fromUtf8(c.ticket));
    }
}

TEST(BridgeHttpResponse, BytesOnTheWire) {
    EXPECT_EQ(plainResponse("200 OK", "ok", "text/plain"),
              QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                         "Cache-Control: no-store\r\nConnection: close\r\n\r\nok"));
    // The length counts UTF-8 bytes.
    EXPECT_TRUE(plainResponse("200 OK", "é", "text/plain").contains("Content-Length: 2\r\n"));
    // Key and accept value are the example pair of RFC 6455, so the digest is held against an
    // outside value.
    EXPECT_EQ(switchingProtocolsResponse("dGhlIHNhbXBsZSBub25jZQ==", true),
              QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: binary\r\n\r\n"));
    EXPECT_FALSE(switchingProtocolsResponse("k", false).contains("Sec-WebSocket-Protocol"));
}
