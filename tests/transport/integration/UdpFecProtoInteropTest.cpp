// The protocol's crypto checked against Python's own HMAC and AES-GCM.

#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "base/ChildProcess.h"
#include "base/Crypto.h"
#include "transport/UdpFecProto.h"

namespace P = transport::UdpFecProto;
using transport::SessionKey;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

QString hex(std::span<const uint8_t> b) { return QString::fromLatin1(base::toByteArray(b).toHex()); }

// Runs a Python snippet with Debian's interpreter; inputs go through standard input.
QString python(const QString& script, const QByteArray& input) {
    base::ChildProcessRequest request;
    request.program = "/usr/bin/python3";
    request.arguments = {"-c", script};
    request.standardInput = input;
    request.timeout = std::chrono::seconds(20);
    auto result = base::runProcess(request);
    EXPECT_TRUE(result.succeeded()) << result.standardError.toStdString();
    return QString::fromUtf8(result.standardOutput).trimmed();
}

TEST(UdpFecProtoInterop, CheckValueMatchesAnIndependentHmac) {
    const auto hello = P::buildHello(7, "team pass", "studio");

    // Computed independently: HMAC-SHA256 keyed with the passphrase over "QXH1studio:7".
    const QString expected = python(
        "import sys,hmac,hashlib; k,m=sys.stdin.buffer.read().split(b'\\n');"
        "print(hmac.new(k,m,hashlib.sha256).hexdigest()[:16])",
        "team pass\nQXH1studio:7");
    EXPECT_EQ(hex(std::span(hello).subspan(6)), expected);

    // The id is written without leading zeros: "07" gives another value.
    const auto withZero = base::hmacSha256(bytes("team pass"), bytes("QXH1studio:07"));
    EXPECT_NE(hex(std::span(hello).subspan(6)), hex(std::span(withZero).first(8)));

}

TEST(UdpFecProtoInterop, SealedBoxOpensInPythonAndBack) {
    const SessionKey key = P::deriveAesKey("secret");
    const auto box = *P::seal(bytes("stream packet"), key);
    ASSERT_EQ(box.size(), 13u + 28u);
    // Python's AES-GCM takes nonce, then ciphertext with the tag appended: the same layout.
    const QString opened = python(
        "import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
        "d=sys.stdin.buffer.read(); k,b=d[:32],d[32:];"
        "print(AESGCM(k).decrypt(b[:12],b[12:],None).decode());"
        "sys.stdout.flush()",
        base::toByteArray(key) + base::toByteArray(box));
    EXPECT_EQ(opened, "stream packet");

    const QString pyBox = python(
        "import sys,os; from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
        "k=sys.stdin.buffer.read(); n=os.urandom(12);"
        "print((n+AESGCM(k).encrypt(n,b'from python',None)).hex())",
        base::toByteArray(key));
    const auto fromPython = base::toVector(QByteArray::fromHex(pyBox.toLatin1()));
    EXPECT_EQ(P::decrypt(fromPython, key), bytes("from python"));
}

}  // namespace
