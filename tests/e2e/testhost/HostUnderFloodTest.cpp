// The test host flooded from another process (tests/fixtures/flood-host.py) while its viewers
// go on: it must keep serving them, and give back afterwards what the flood took.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "HelperProcess.h"
#include "JsonLineAnswer.h"
#include "TestHostProcess.h"
#include "XvfbDisplay.h"
#include "transport/BridgeTicket.h"
#include "transport/UdpFecProto.h"

namespace {

using namespace std::chrono_literals;
using support::answer;
using support::HelperProcess;
using support::ScratchFolder;
namespace P = transport::UdpFecProto;

const QString kSecret = QStringLiteral("flood test passphrase");
const QString kSlug = QStringLiteral("flood-host");

size_t openDescriptors(qint64 pid) {
    std::error_code error;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

// Resident memory in kB.
long residentKb(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class HostUnderFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = folder_.file("host.log");
        host_ = support::startTestHost(
            {{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_.name())},
             {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
             {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
             {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
             {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
            log_);
        const auto ready = support::testHostReadyLine(*host_, 30s);
        ASSERT_TRUE(ready) << support::fileContents(log_);
        bridgePort_ = ready->value("bridgePort").toInt();
        datagramPort_ = static_cast<uint16_t>(ready->value("datagramPort").toInt());
    }

    void TearDown() override {
        host_->terminate();
        host_->waitForFinished(15000);
    }

    std::unique_ptr<HelperProcess> viewer(const std::string& name) {
        auto client = std::make_unique<HelperProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{FIXTURES_DIR "/bridge-stream-client.py", "--port",
                                     std::to_string(bridgePort_), "--slug", kSlug.toStdString(),
                                     "--prefix", transport::kBridgeTicketPrefix},
            folder_.file(name + ".log"),
            support::HelperOptions{
                .environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
        EXPECT_TRUE(answer(*client, "", 20s).value("open").toBool()) << name;
        return client;
    }

    // The screen changes and a key frame is asked for: it must come.
    bool receivesAKeyFrame(HelperProcess& client, int round) {
        support::paintRoot(xvfb_.name(),
                           round % 2 ? QStringLiteral("#204080") : QStringLiteral("#806020"));
        answer(client, "send 15");
        return answer(client, "until-key").contains("frame");
    }

    // A fresh datagram session: its hello is acked within a second; its bye ends it again. Like
    // a viewer's, the hello goes again every 100 ms until the ack comes, since a flood that
    // fills the host's socket buffer makes the kernel drop some of what arrives.
    bool helloAckedWithinASecond() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(datagramPort_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint32_t sessionId = std::uniform_int_distribution<uint32_t>(1)(random_);
        const auto hello = P::buildHello(sessionId, kSecret, kSlug);
        const std::vector<uint8_t> ack = P::buildAck(sessionId);
        bool acked = false;
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        auto nextHello = std::chrono::steady_clock::now();
        while (!acked && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= nextHello) {
                ::sendto(fd, hello.data(), hello.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
                nextHello += 100ms;
            }
            pollfd readable{fd, POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(deadline, nextHello) - std::chrono::steady_clock::now());
            if (::poll(&readable, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) <= 0)
                continue;
            uint8_t buffer[2048];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            acked =
                n == static_cast<ssize_t>(ack.size()) && std::equal(ack.begin(), ack.end(), buffer);
        }
        const auto bye = P::buildHello(sessionId, kSecret, kSlug, P::kBye);
        ::sendto(fd, bye.data(), bye.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
        return acked;
    }

    // One flood of 20 s. Meanwhile the viewer keeps getting key frames, datagram hellos are
    // acked within a second, and a new viewer connects and gets its key frame.
    void flood(HelperProcess& viewer, const std::string& name) {
        HelperProcess flooder(
            "/usr/bin/python3",
            {FIXTURES_DIR "/flood-host.py", "--bridge-port", std::to_string(bridgePort_),
             "--datagram-port", std::to_string(datagramPort_), "--slug", kSlug.toStdString(),
             "--prefix", transport::kBridgeTicketPrefix, "--seconds", "20"},
            folder_.file(name + ".log"),
            {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
        std::unique_ptr<HelperProcess> newcomer;
        for (int round = 0; !flooder.exited(); ++round) {
            SCOPED_TRACE(name + " round " + std::to_string(round));
            EXPECT_TRUE(receivesAKeyFrame(viewer, round));
            EXPECT_TRUE(helloAckedWithinASecond());
            if (round == 2) {
                newcomer = this->viewer(name + "-newcomer");
                EXPECT_TRUE(receivesAKeyFrame(*newcomer, round));
            }
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_TRUE(answer(flooder, "", 10s).value("done").toBool());
        EXPECT_TRUE(newcomer) << "the flood ended before a new viewer came";
    }

    // The flood's connections are gone from the host once it has dropped them, the unfinished
    // request heads at the latest 10 s after they came.
    bool descriptorsBackTo(size_t before) {
        return support::waitUntil(
            30s, [&] { return openDescriptors(host_->processId()) <= before + kDescriptorMargin; });
    }

    static constexpr size_t kDescriptorMargin = 8;
    static constexpr long kResidentMarginKb = 16 * 1024;

    ScratchFolder folder_;
    support::XvfbDisplay xvfb_{folder_};
    std::string log_;
    std::unique_ptr<QProcess> host_;
    int bridgePort_ = 0;
    uint16_t datagramPort_ = 0;
    std::mt19937 random_{20261227};
};

TEST_F(HostUnderFloodTest, ServesItsViewersThroughAFloodAndGivesBackWhatItTook) {
    auto watching = viewer("viewer");
    bool streaming = false;
    for (int round = 0; round < 24 && !streaming; ++round)
        streaming = receivesAKeyFrame(*watching, round);
    ASSERT_TRUE(streaming) << support::fileContents(log_);
    const size_t descriptors = openDescriptors(host_->processId());

    flood(*watching, "flood-1");
    EXPECT_TRUE(descriptorsBackTo(descriptors))
        << openDescriptors(host_->processId()) << " descriptors open, " << descriptors
        << " before the flood";
    const long afterFirst = residentKb(host_->processId());

    flood(*watching, "flood-2");
    EXPECT_TRUE(descriptorsBackTo(descriptors))
        << openDescriptors(host_->processId()) << " descriptors open, " << descriptors
        << " before the floods";
    // The second flood finds what the first one took given back, and takes no more. Not under
    // the address sanitizer, which holds freed memory in quarantine and does not give it back.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(residentKb(host_->processId()), afterFirst + kResidentMarginKb);
#else
    (void)afterFirst;
#endif
    EXPECT_TRUE(receivesAKeyFrame(*watching, 0));
}

}  // namespace
