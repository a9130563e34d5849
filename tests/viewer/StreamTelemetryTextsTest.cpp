/*
 * Checks the telemetry text and colour helpers by filling a StreamPerfStats by hand, pairing it
 * with a StreamLinkState and comparing exact strings. The link decides which counters a helper
 * reads: the datagram figures when its UDP flag is set, the host's figures otherwise. Tests whose
 * text depends on the language force one through base::L10n::overrideForTesting and pass
 * std::nullopt at the end, because the override is shared state that would carry over into later
 * tests.
 */
#include <gtest/gtest.h>

#include "base/L10n.h"
#include "viewer/StreamViewerWindow/CLocaleNumber.h"
#include "viewer/StreamViewerWindow/StreamTelemetryTexts.h"
#include "viewer/StreamViewerWindow/StreamWindowColors.h"

namespace viewer {
namespace {

using namespace telemetry;

const QColor kGreen = QColor::fromRgbF(0.188f, 0.82f, 0.345f);

// 1.25 and 0.125 are exact in binary, so they are true ties and go to the even digit: 1.2 and
// 0.12. 1.26 lies past the tie and rounds up.
TEST(CLocaleNumber, RoundsExactTiesToEvenWithAPoint) {
    EXPECT_EQ(cLocaleFixed(1.25, 1), "1.2");
    EXPECT_EQ(cLocaleFixed(1.26, 1), "1.3");
    EXPECT_EQ(cLocaleFixed(0.125, 2), "0.12");
    EXPECT_EQ(cLocaleFixed(12.0, 1), "12.0");
    EXPECT_EQ(cLocaleFixed(0.5, 1), "0.5");
}

TEST(TelemetryTexts, RateAndIdleFollowTheCarrier) {
    struct Case {
        bool udp;
        int hostFps, hostKbps, udpFps, udpKbps;
        bool idle;
        QString throughput;
    };
    // Idle needs both a rate of at most 1 fps and less than 80 kbit/s: 1 fps with 79 is idle,
    // while 2 fps with 0 and 0 fps with 80 are not. The first row's busy UDP figures must be
    // ignored because its carrier is not UDP.
    const Case cases[] = {
        {false, 1, 79, 60, 9000, true, "Idle"},
        {false, 2, 0, 0, 0, false, "2 fps · 0.0 Mbps"},
        {false, 0, 80, 0, 0, false, "0 fps · 0.1 Mbps"},
        {false, 60, 1250, 0, 0, false, "60 fps · 1.2 Mbps"},
        {false, 60, 1260, 0, 0, false, "60 fps · 1.3 Mbps"},
        {true, 60, 5000, 59, 4321, false, "59 fps · 4.3 Mbps"},
        {true, 60, 5000, 1, 79, true, "Idle"},
    };
    base::L10n::overrideForTesting(false);
    for (const Case& c : cases) {
        StreamPerfStats stats;
        stats.setHostFps(c.hostFps);
        stats.setHostKbps(c.hostKbps);
        stats.setUdpRxFps(c.udpFps);
        stats.setUdpRxKbps(c.udpKbps);
        const StreamLinkState link{"LAN", true, c.udp};
        EXPECT_EQ(idle(stats, link), c.idle) << c.throughput.toStdString();
        EXPECT_EQ(throughputText(stats, link), c.throughput);
    }
    base::L10n::overrideForTesting(true);
    // Fresh stats hold zero rates, which count as idle, so the text is the translated idle word
    // and not a rate.
    StreamPerfStats quiet;
    EXPECT_EQ(throughputText(quiet, {"LAN", true}), "静止");
    base::L10n::overrideForTesting(std::nullopt);
}

TEST(TelemetryTexts, TheRoundTripTint) {
    // The values sit on both sides of each limit: green covers 1 to 79, muted 80 to 240, orange
    // starts at 241. Zero is muted too, not the best green.
    const std::pair<int, QColor> cases[] = {
        {0, slateMuted()},  {1, kGreen},         {79, kGreen},
        {80, slateMuted()}, {240, slateMuted()}, {241, StreamWindowColors::systemOrange()},
    };
    for (const auto& [rtt, colour] : cases)
        EXPECT_EQ(rttTint(rtt), colour) << rtt;
}

TEST(TelemetryTexts, TheFaceShowsTheUpgradeTheRoundTripOrIdle) {
    base::L10n::overrideForTesting(false);
    struct Case {
        bool connected, udpActive, punching;
        int rtt, hostFps;
        QString text;
    };
    // The rows fix the precedence. A lost connection blanks the face even with a 30 ms round trip,
    // punching hides the round trip until UDP is active, and a zero round trip leaves either
    // "Idle" or nothing, depending on the host's rate.
    const Case cases[] = {
        {false, false, true, 30, 0, ""},    {true, false, true, 30, 60, "Upgrading P2P…"},
        {true, true, true, 30, 60, "30ms"}, {true, false, false, 0, 0, "Idle"},
        {true, false, false, 0, 60, ""},
    };
    for (const Case& c : cases) {
        StreamPerfStats stats;
        stats.setRttMs(c.rtt);
        stats.setHostFps(c.hostFps);
        EXPECT_EQ(faceStatusText(stats, {"P2P·UDP", c.connected, c.udpActive, c.punching}), c.text);
    }
    base::L10n::overrideForTesting(std::nullopt);
}

TEST(TelemetryTexts, TheTipAndSummaryOverDatagramsAndOverWebSockets) {
    base::L10n::overrideForTesting(false);
    StreamPerfStats stats;
    stats.setRttMs(12);
    stats.setHostFps(60);
    stats.setHostKbps(8000);
    stats.setUdpRxFps(58);
    stats.setUdpRxKbps(7400);
    // The loss is held in thousandths, so 37 is shown as 3.7%.
    stats.setUdpLossPermille(37);
    stats.setUdpFecPct(25);
    stats.setActiveCodecLabel("HEVC");
    stats.setHostCodecDetail("HEVC 4:4:4 HW");

    const StreamLinkState ws{"CF", true, false, false, 12000};
    EXPECT_EQ(tipTitle(ws), "Link & Telemetry (CF)");
    EXPECT_EQ(tipSubtitle(stats, ws), "12 ms · 60 fps · 8.0 Mbps · HEVC · ABR 12.0 Mbps");
    EXPECT_EQ(summaryRow(stats, ws), "60 fps · 8.0 Mbps · HEVC 4:4:4 HW");
    EXPECT_FALSE(showsFecBadge(stats, ws));

    const StreamLinkState udp{"P2P·UDP", true, true, false, 6500};
    EXPECT_EQ(tipSubtitle(stats, udp),
              "12 ms · 58 fps · 7.4 Mbps · HEVC · ABR 6.5 Mbps · Loss 3.7% · FEC 25%");
    // The subtitle already shows FEC 25% here, but the badge waits for a recovered packet and a
    // UDP link.
    EXPECT_FALSE(showsFecBadge(stats, udp));  // nothing repaired yet
    stats.setUdpFecRecovered(1);
    EXPECT_TRUE(showsFecBadge(stats, udp));
    EXPECT_EQ(summaryRow(stats, udp), "58 fps · 7.4 Mbps · HEVC 4:4:4 HW · FEC");

    const StreamLinkState down{"CF", false};
    EXPECT_EQ(tipTitle(down), "Connection Transport");
    EXPECT_EQ(tipSubtitle(stats, down), "Switch Auto / Direct P2P / EasyTier / Cloudflare / LAN");

    base::L10n::overrideForTesting(true);
    EXPECT_EQ(tipTitle(udp), "连接通道与实时监控（P2P·UDP）");
    EXPECT_EQ(tipSubtitle(stats, udp),
              "12 ms · 58 fps · 7.4 Mbps · HEVC · 自动码率 6.5 Mbps · 丢包 3.7% · FEC 25%");
    base::L10n::overrideForTesting(std::nullopt);
}

TEST(PerfHudLines, TheOverlaysLinesOverEachCarrier) {
    StreamPerfStats stats;
    stats.setRttMs(9);
    stats.setHostFps(60);
    stats.setHostKbps(1260);
    stats.setRenderFps(59);
    // Another exact tie: 3.25 gives 3.2, while 1.75 below gives 1.8, since 8 is the even digit.
    stats.setDecodeRenderMs(3.25);
    stats.setUdpRxFps(57);
    stats.setUdpRxKbps(1250);
    stats.setUdpLossPermille(5);
    stats.setUdpFecPct(20);
    stats.setUdpReassembleMs(1.75);
    stats.setUdpFecRecovered(3);
    stats.setUdpUnrecoverable(1);

    const StreamLinkState ws{"CF", true, false};
    EXPECT_EQ(perfHud::routeLine(stats, "CF"), "CF · H.264 · OpenGL");
    EXPECT_EQ(perfHud::timingLine(stats, ws),
              "RTT: 9 ms   FPS: 60 (Host 60 · Render 59)   Rate: 1.26 Mbps   Dec: 3.2 ms");
    EXPECT_EQ(perfHud::encoderLine(stats), "");  // nothing from the host since the reconnect
    EXPECT_EQ(perfHud::datagramLine(stats, ws), "");

    const StreamLinkState udp{"LAN·UDP", true, true};
    EXPECT_EQ(perfHud::timingLine(stats, udp),
              "RTT: 9 ms   FPS: 57 (Host 60 · Render 59)   Rate: 1.25 Mbps   Dec: 3.2 ms");
    EXPECT_EQ(perfHud::datagramLine(stats, udp),
              "Loss: 0.5%   FEC: 20%   Reasm: 1.8 ms   Fixed: 3   IDR: 1");

    // 17.45 has no exact binary form and the nearest double lies just below it, so it is no tie
    // and gives 17.4. The encode time was not set and prints as 0.0.
    stats.setHostP99IntervalMs(17.45);
    stats.setHostVtDropped(2);
    stats.setHostCodecDetail("H.264 4:2:0 SW");
    EXPECT_EQ(perfHud::encoderLine(stats), "Enc: 0.0 ms   P99 Δt: 17.4 ms   VT Drop: 2");
    EXPECT_EQ(perfHud::routeLine(stats, "LAN·UDP"), "LAN·UDP · H.264 4:2:0 SW · OpenGL");
}

}  // namespace
}  // namespace viewer
