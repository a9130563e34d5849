/*
 * Feeds encoded viewer packets to HostStreamEngine::handleClientCommand and checks what comes of
 * them: a direct reply, a changed engine setting, an entry in a fake's log, or a call that runs
 * later on the main thread. The fixture builds one engine over fakes, and its command() helper
 * plays the viewer, optionally with a sender address. Some effects can be checked as soon as the
 * command returns. Others run on a queue, so a test first waits for the engine, microphone, input
 * or cursor queue to drain, or runs the main queue until the effect shows. Checks that nothing
 * happened need the same wait.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "EngineFakes.h"
#include "FakeAudioSystem.h"
#include "FakeClipboard.h"
#include "FakeCursorSource.h"
#include "FakeInputSink.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "host/CursorChannel.h"
#include "host/HostClipboard.h"
#include "host/HostStreamEngine.h"
#include "host/InputInjector.h"
#include "host/ViewerMicSink.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"

using namespace host;
using namespace stream;
using namespace host::test;
using namespace std::chrono_literals;

namespace {

// The type goes in front, so body byte n sits at packet offset n + 1. Without a body the packet is
// the type byte alone, which serves for commands without arguments and for empty texts.
std::vector<uint8_t> packetOf(StreamPacketType type, std::vector<uint8_t> body = {}) {
    body.insert(body.begin(), static_cast<uint8_t>(type));
    return body;
}

// The JSON bytes follow the type byte as they are and are not checked here, so a test can also
// send JSON of the wrong shape.
std::vector<uint8_t> jsonPacket(StreamPacketType type, const QByteArray& json) {
    return packetOf(type, std::vector<uint8_t>(json.begin(), json.end()));
}

// Members are destroyed in reverse order of declaration. The engine comes last so that it goes
// first, while the fakes, the clipboard, the microphone sink and the recording vectors it was
// given still exist. For the same reason hostClipboard stands after the two objects it uses.
class HostStreamEngineCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<HostStreamEngine>(
            HostStreamEngine::Dependencies{.capture = capture,
                                           .viewers = viewers,
                                           .lockState = nullptr,
                                           .hasHostCredential = [] { return false; },
                                           .datagramServer = &datagrams,
                                           .updateVirtualDisplayRefreshRate = {},
                                           .diagLogPath = logDir.filePath("stream-diag.log"),
                                           .clock = nullptr});
        // Input and cursor stay null because one test alone needs them, and it installs its own
        // set of services. The two callbacks record their arguments for later comparison.
        engine->setCommandServices({
            .input = nullptr,
            .cursor = nullptr,
            .clipboard = &hostClipboard,
            .mic = &mic,
            .onRemoteVirtualDisplayChange =
                [this](bool enabled, model::VirtualDisplayPreset preset) {
                    virtualDisplayCalls.emplace_back(enabled, preset);
                },
            .onRemoteAdaptiveVirtualDisplay =
                [this](int width, int height, bool hiDPI, double refresh) {
                    // Flattened to whole numbers so that a call compares with a plain list: hiDPI
                    // becomes 1 or 0 and the refresh rate loses its fraction.
                    adaptiveCalls.push_back({width, height, hiDPI ? 1 : 0, int(refresh)});
                },
        });
    }

    // An empty sender address stands for a packet that came through the datagram server, a filled
    // one for a packet over the bridge. Direct replies land in viewer.
    void command(const std::vector<uint8_t>& packet, const QString& from = {}) {
        engine->handleClientCommand(packet, from, viewer.send());
    }

    // Takes the latest reply of the type and parses what follows the type byte. With no such reply
    // the object is empty, so the caller's value checks fail instead of reading past an empty
    // list.
    QJsonObject replyJson(StreamPacketType type) const {
        const auto replies = viewer.ofType(type);
        if (replies.empty())
            return {};
        const auto& packet = replies.back();
        return QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(packet.data()) + 1,
                                                  qsizetype(packet.size()) - 1))
            .object();
    }

    FakeCapturePipeline capture;
    FakeViewerServices viewers;
    FakeDatagramServer datagrams;
    QTemporaryDir logDir;
    RecordingSubscriber viewer;
    FakeClipboard clipboard;
    RecordingSubscriber clipboardWatcher;
    // Broadcasts go to clipboardWatcher and not to viewer, which keeps clipboard traffic apart
    // from direct replies. Subscribers are reported as present throughout, so a poll is never
    // skipped for want of a listener.
    HostClipboard hostClipboard{
        clipboard,
        {.hasSubscribers = [] { return true; },
         .broadcast =
             [this](std::span<const uint8_t> packet) { clipboardWatcher.send()(packet); }}};
    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
    ViewerMicSink mic{audio};
    std::vector<std::pair<bool, model::VirtualDisplayPreset>> virtualDisplayCalls;
    std::vector<std::vector<int>> adaptiveCalls;
    std::unique_ptr<HostStreamEngine> engine;
};

TEST_F(HostStreamEngineCommandsTest, APingIsAnsweredWithTheCurrentRates) {
    engine->setDiagnostics({.fps = 58, .kbps = 2480});
    // The four body bytes come back unchanged in the reply, which lets the sender match the answer
    // to its ping.
    command(packetOf(StreamPacketType::ping, {0x00, 0x00, 0x01, 0x00}));
    ASSERT_EQ(viewer.packets().size(), 1u);
    // After the type byte and the echoed four bytes come the frame rate in one byte and the bit
    // rate in two, high byte first: 2480 is 0x09B0, so 0x09 and then 0xB0.
    EXPECT_EQ(viewer.packets()[0],
              (std::vector<uint8_t>{3, 0x00, 0x00, 0x01, 0x00, 58, 0x09, 0xB0}));
    command(packetOf(StreamPacketType::ping, {0x00, 0x00, 0x01}));  // too short
    EXPECT_EQ(viewer.packets().size(), 1u);
}

TEST_F(HostStreamEngineCommandsTest, CountersAndAcknowledgementsReachCapture) {
    command(packetOf(StreamPacketType::keyFrameRequest));
    command(packetOf(StreamPacketType::scrollWheel, {0, 0, 0, 40, 0x80, 0, 0x80, 0}));
    // Both numbers are big-endian: the first four bytes, 0x00001000, give 4096 and the last two,
    // 0x1388, give 5000.
    command(packetOf(StreamPacketType::videoAck, {0, 0, 0x10, 0, 0x13, 0x88}));  // rtt 5000
    EXPECT_EQ(capture.log(),
              (std::vector<std::string>{"keyFrameRequest", "scroll", "videoAck 4096 5000"}));
    EXPECT_EQ(capture.keyFrames(), 1);
}

TEST_F(HostStreamEngineCommandsTest, QualityCommandsAreClampedIntoTheTargets) {
    // The coarse form carries the bit rate in thousands, so 6 becomes 6000. Frame rate 30 and
    // scale 100 are within range and pass unchanged.
    command(packetOf(StreamPacketType::qualityCoarse, {6, 30, 100}));
    EXPECT_EQ(engine->quality(), (QualityTargets{6000, 30, 100}));
    // Here the bit rate takes two bytes: 0xFFFF is 65535 and is cut to 40000. Frame rate 200 is
    // cut to 120, and scale 20 is raised to 50.
    command(packetOf(StreamPacketType::qualitySettings, {0xFF, 0xFF, 200, 20}));
    EXPECT_EQ(engine->quality(), (QualityTargets{40000, 120, 50}));
}

TEST_F(HostStreamEngineCommandsTest, SoundToggleRestartsNothingWhenUnchanged) {
    // Capture has to count as running, or the first check would hold even if the engine did react
    // to an unchanged setting.
    capture.setRunning(true);
    command(packetOf(StreamPacketType::audioToggle, {1}));  // already on
    // The reaction to a toggle is queued, so the list means something only once the queue has
    // drained.
    engine->waitUntilIdle();
    EXPECT_TRUE(capture.reconfigured().empty());
    command(packetOf(StreamPacketType::audioToggle, {0}));
    engine->waitUntilIdle();
    EXPECT_FALSE(engine->audioEnabled());
    EXPECT_EQ(capture.reconfigured().size(), 1u);
}

TEST_F(HostStreamEngineCommandsTest, CapabilitiesReplyWithDiagnosticsThenChangeTheRunningCodec) {
    // A codec change is passed to a running capture, so the fake is marked as running although no
    // viewer has joined.
    capture.setRunning(true);
    command(packetOf(StreamPacketType::clientCapabilities, {0x3F}));
    engine->waitUntilIdle();
    EXPECT_EQ(engine->clientSupport(), clientSupportFromBits(0x3F));
    ASSERT_EQ(viewer.types(), std::vector<int>{int(StreamPacketType::hostDiagnostics)});
    // The reply still names H.264 although these same capabilities lead to an HEVC change: it
    // reports the encoder's state, not the codec just chosen.
    EXPECT_EQ(readHostDiagnostics(viewer.packets()[0])->codec, QStringLiteral("H.264"));
    // 0x3B is 0x3F without bit 0x04. Losing that bit turns the choice from HEVC 4:4:4 into plain
    // HEVC, which makes it a second real change.
    command(packetOf(StreamPacketType::clientCapabilities, {0x3B}));
    command(packetOf(StreamPacketType::clientCapabilities, {0x3B}));  // no change the second time
    engine->waitUntilIdle();
    const auto log = capture.log();
    // Exact counts matter here: the repeated 0x3B must add neither a codec change nor, below, a
    // reconfiguration or key frame.
    EXPECT_EQ(std::count(log.begin(), log.end(), "changeCodec hevc 444"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "changeCodec hevc"), 1);
    EXPECT_EQ(capture.reconfigured().size(), 2u);  // the live step after each change
    EXPECT_EQ(capture.keyFrames(), 2);
}

TEST_F(HostStreamEngineCommandsTest, PunchRequestsNameTheSenderAndAreBounded) {
    // The fake hands back this reply with 0 in first place. The answer checked below carries
    // session 7, the id from the request.
    datagrams.punchReply = {0, QStringLiteral("198.51.100.7"), 6089, QStringLiteral("10.0.0.5"),
                            6089};
    // An empty address and a port above range, over the bridge from address A.
    command(
        jsonPacket(
            StreamPacketType::punchRequest,
            R"({"sessionId":7,"ip":"","port1":70000,"endpoints":[{"ip":"192.0.2.1","port":5000}]})"),
        QStringLiteral("203.0.113.9"));
    ASSERT_EQ(datagrams.punches.size(), 1u);
    const PunchRequest& first = datagrams.punches[0];
    EXPECT_EQ(first.sessionId, 7u);
    // The empty address in the request is replaced by the address the packet came from.
    EXPECT_EQ(first.ip, QStringLiteral("203.0.113.9"));
    // Port 70000 does not fit in 16 bits and is held at 65535 instead of wrapping round to 4464.
    EXPECT_EQ(first.port1, 65535);
    // The sender's address with the clamped port1 is put before the listed endpoints, so it is the
    // first candidate.
    EXPECT_EQ(first.endpoints, (std::vector<PunchEndpoint>{{QStringLiteral("203.0.113.9"), 65535},
                                                           {QStringLiteral("192.0.2.1"), 5000}}));
    const QJsonObject answer = replyJson(StreamPacketType::punchReply);
    EXPECT_EQ(answer.value("sessionId").toInt(), 7);
    EXPECT_EQ(answer.value("ip").toString(), QStringLiteral("198.51.100.7"));
    EXPECT_EQ(answer.value("lanPort").toInt(), 6089);

    // Through the datagram server (no sender address): no further endpoint; duplicates and
    // anything beyond sixteen endpoints are left out.
    QByteArray many = R"({"sessionId":8,"ip":"198.51.100.1","port1":4000,"endpoints":[)";
    // Forty entries run twice through the addresses .0 to .19. Without the repeats twenty remain,
    // and the limit of sixteen keeps .0 to .15, hence .15 as the last one.
    for (int i = 0; i < 40; ++i)
        many += QByteArray(i ? "," : "") + R"({"ip":"192.0.2.)" + QByteArray::number(i % 20) +
                R"(","port":6000})";
    many += "]}";
    command(jsonPacket(StreamPacketType::punchRequest, many));
    ASSERT_EQ(datagrams.punches.size(), 2u);
    EXPECT_EQ(datagrams.punches[1].ip, QStringLiteral("198.51.100.1"));
    ASSERT_EQ(datagrams.punches[1].endpoints.size(), 16u);
    EXPECT_EQ(datagrams.punches[1].endpoints.back().ip, QStringLiteral("192.0.2.15"));

    // Sixteen listed over the bridge: the address the host saw still comes first, and the
    // last listed one makes room.
    QByteArray full = R"({"sessionId":9,"ip":"198.51.100.1","port1":4000,"endpoints":[)";
    // Sixteen different addresses fill the limit by themselves. With the sender's in front there
    // are seventeen, so .15 drops out and .14 ends the list.
    for (int i = 0; i < 16; ++i)
        full += QByteArray(i ? "," : "") + R"({"ip":"192.0.2.)" + QByteArray::number(i) +
                R"(","port":6000})";
    full += "]}";
    command(jsonPacket(StreamPacketType::punchRequest, full), QStringLiteral("203.0.113.9"));
    ASSERT_EQ(datagrams.punches.size(), 3u);
    ASSERT_EQ(datagrams.punches[2].endpoints.size(), 16u);
    // The host puts the address it saw together with port1 from the request, even though this
    // request names a different address of its own.
    EXPECT_EQ(datagrams.punches[2].endpoints.front(),
              (PunchEndpoint{QStringLiteral("203.0.113.9"), 4000}));
    EXPECT_EQ(datagrams.punches[2].endpoints.back().ip, QStringLiteral("192.0.2.14"));

    // Without a usable session id nothing happens.
    command(jsonPacket(StreamPacketType::punchRequest, R"({"sessionId":"7","port1":1})"));
    // This is valid JSON but not an object, so it holds no session id. The line above gives the id
    // as a string, which is not accepted as a number either. The count stays at the three earlier
    // punches.
    command(jsonPacket(StreamPacketType::punchRequest, "[1,2]"));
    EXPECT_EQ(datagrams.punches.size(), 3u);
}

TEST_F(HostStreamEngineCommandsTest, VirtualDisplayCommandsClearTheSelectionAndReachTheAppOnMain) {
    // A selection has to exist first, or its clearing could not be seen. It is set again before
    // the second command for the same reason.
    engine->selectDisplay(69);
    // Index 9 matches no preset and falls back to fhd1080, as the recorded call shows further
    // down.
    command(packetOf(StreamPacketType::virtualDisplayChange, {1, 9}));  // index past the list
    EXPECT_EQ(engine->selectedDisplayId(), 0u);
    engine->selectDisplay(69);
    // Width 0x0500 is 1280 and height 0x0320 is 800, then comes the hiDPI flag. The refresh rate
    // of 200 is brought down to 120 before it reaches the callback.
    command(packetOf(StreamPacketType::matchWindow, {0x05, 0x00, 0x03, 0x20, 1, 200}));
    EXPECT_EQ(engine->selectedDisplayId(), 0u);
    EXPECT_TRUE(virtualDisplayCalls.empty());  // not before the main thread runs
    // Waiting for the second command's call is enough: the first command queued its call earlier,
    // so that one has run by then.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return !adaptiveCalls.empty(); }));
    EXPECT_EQ(virtualDisplayCalls, (std::vector<std::pair<bool, model::VirtualDisplayPreset>>{
                                       {true, model::VirtualDisplayPreset::fhd1080}}));
    EXPECT_EQ(adaptiveCalls, (std::vector<std::vector<int>>{{1280, 800, 1, 120}}));
}

TEST_F(HostStreamEngineCommandsTest, TheViewersClipboardIsNotEchoedAndHostChangesGoOut) {
    clipboard.copyElsewhere(QStringLiteral("before anyone watched"));
    hostClipboard.pollHostClipboardOnMain();  // the first poll only takes note
    EXPECT_TRUE(clipboardWatcher.packets().empty());

    const QByteArray text = QStringLiteral("from the viewer ✓").toUtf8();
    command(packetOf(StreamPacketType::clientClipboard,
                     std::vector<uint8_t>(text.begin(), text.end())));
    // The command only queues the write. The clipboard changes when the main queue runs.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return clipboard.writes() == 1; }));
    EXPECT_EQ(clipboard.contents(), QStringLiteral("from the viewer ✓"));
    // The host's own write must not look like a new copy. If it did, this poll would send the
    // viewer its own text back.
    hostClipboard.pollHostClipboardOnMain();
    EXPECT_TRUE(clipboardWatcher.packets().empty());

    clipboard.copyElsewhere(QString(70000, QLatin1Char('a')));
    hostClipboard.pollHostClipboardOnMain();
    ASSERT_EQ(clipboardWatcher.packets().size(), 1u);
    // The text of 70000 characters is cut to 65536 bytes, and the type byte comes on top.
    EXPECT_EQ(clipboardWatcher.packets()[0].size(), 1u + 65536u);
    hostClipboard.pollHostClipboardOnMain();  // unchanged
    EXPECT_EQ(clipboardWatcher.packets().size(), 1u);

    // An empty text from the viewer clears the host clipboard.
    command(packetOf(StreamPacketType::clientClipboard));
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return clipboard.writes() == 2; }));
    // The clipboard ends up holding no text at all, which differs from holding an empty string.
    EXPECT_FALSE(clipboard.contents());
}

TEST_F(HostStreamEngineCommandsTest, ACopyShortcutTypedByTheViewerProbesTheClipboardSoon) {
    // This first poll takes note of the starting state, so that the copies below count as changes.
    hostClipboard.pollHostClipboardOnMain();
    const auto key = [](uint16_t code, bool down, uint32_t flags) {
        return buildKeyEvent({code, down, flags});
    };
    clipboard.copyElsewhere(QStringLiteral("released key"));
    command(key(8, false, KeyboardEventFlags::command));  // a release probes nothing
    // A probe would run on the main queue, so the queue must run for a while before its absence
    // can be checked.
    support::runMainQueueFor(300ms);
    EXPECT_TRUE(clipboardWatcher.packets().empty());
    for (const uint32_t flags : {KeyboardEventFlags::command, KeyboardEventFlags::control}) {
        clipboard.copyElsewhere(QStringLiteral("copied"));
        command(key(8, true, flags));
        // Reading the count after the command is early enough: the probe needs the main queue,
        // which does not run until the next statement.
        const std::size_t before = clipboardWatcher.packets().size();
        ASSERT_TRUE(support::runMainQueueUntil(
            1s, [&] { return clipboardWatcher.packets().size() > before; }));
    }
    // They have to finish before the next copy. A late one would find "plain c" and send it, and
    // the key without a modifier would seem to have caused that.
    support::runMainQueueFor(300ms);  // the second probes of the copies above
    clipboard.copyElsewhere(QStringLiteral("plain c"));
    command(key(8, true, 0));
    support::runMainQueueFor(300ms);
    // Two packets in total, one for each shortcut: the second probes found nothing new, and the
    // plain key sent nothing.
    EXPECT_EQ(clipboardWatcher.packets().size(), 2u);
}

TEST_F(HostStreamEngineCommandsTest, MicrophoneSoundGoesOnlyToABlackHoleDevice) {
    const std::vector<uint8_t> opus = {0xFC, 0xFF, 0xFE};
    command(packetOf(StreamPacketType::micPacket, opus));
    // The sink works on a queue of its own, so its result is read after that queue is empty. This
    // also lets the device list below be changed while the sink is idle.
    mic.waitUntilIdle();
    EXPECT_TRUE(audio->outputDeviceNames().empty());  // no such device: dropped
    audio->devices = {{1, QStringLiteral("alsa_output.default"), QStringLiteral("Speakers")},
                      {2, QStringLiteral("BlackHole 2ch"), QStringLiteral("BlackHole")}};
    command(packetOf(StreamPacketType::micPacket, opus));
    mic.waitUntilIdle();
    // The failed search is remembered, so a device that appears while the sink is in use is not
    // picked up.
    EXPECT_TRUE(audio->outputDeviceNames().empty());  // not looked for again
    // Stopping forgets the failed search, and the next packet looks through the devices again.
    mic.stop();                                       // the last viewer left
    command(packetOf(StreamPacketType::micPacket, opus));
    mic.waitUntilIdle();
    EXPECT_EQ(audio->outputDeviceNames(),
              (std::vector<std::optional<QString>>{QStringLiteral("BlackHole 2ch")}));
}

TEST_F(HostStreamEngineCommandsTest, InputAndCursorCommandsReachTheirChannels) {
    auto sink = std::make_shared<FakeInputSink>();
    InputInjector input(sink, [] { return DisplayRect{0, 0, 1920, 1080}; });
    auto source = std::make_shared<FakeCursorSource>();
    RecordingSubscriber everyone;
    // The channel asks the engine for the viewer's capabilities and for the last reported lock
    // state. Its broadcasts go to everyone, so they can be told apart from direct replies.
    CursorChannel cursor(
        {.broadcast = [&](std::span<const uint8_t> packet) { everyone.send()(packet); },
         .setLatestCursorPacket = [](auto) {},
         .clientSupport = [this] { return engine->clientSupport(); },
         .exchangeReportedLocked =
             [this](bool locked) { return engine->exchangeReportedLocked(locked); },
         .isScreenLocked = [] { return false; },
         .hasHostCredential = [] { return false; },
         .hasStreamSubscribers = [] { return true; },
         .restartCapture = [] {},
         .clipboardStart = [] {},
         .clipboardTick = [] {}},
        source);
    // This replaces the services installed by SetUp, and those not named here are left at their
    // defaults.
    engine->setCommandServices({.input = &input, .cursor = &cursor});

    command(buildPointerMove({.x = 65535, .y = 0}));
    const QByteArray emoji = QStringLiteral("😀").toUtf8();
    command(
        packetOf(StreamPacketType::textInput, std::vector<uint8_t>(emoji.begin(), emoji.end())));
    command(packetOf(StreamPacketType::textInput));  // empty: ignored
    input.waitUntilIdle();
    const auto events = sink->take();
    // One event is the pointer move and two belong to the emoji, the first of them a key press.
    // The empty text adds none.
    ASSERT_EQ(events.size(), 3u);
    const auto& move = std::get<platform::MouseEvent>(events[0]);
    EXPECT_EQ(move.type, platform::MouseEventType::mouseMoved);
    // Pointer positions span 0 to 65535 over the display. The largest value lands on the last
    // column, 1919 of a width of 1920, and not one past the edge.
    EXPECT_DOUBLE_EQ(move.point.x, 1919);
    EXPECT_EQ(std::get<platform::KeyboardEvent>(events[1]).text, u"😀");
    EXPECT_TRUE(std::get<platform::KeyboardEvent>(events[1]).down);

    // A definition the host does not hold: the current cursor goes to everybody again.
    source->show(platform::CursorImage{
        .width = 16, .height = 16, .pixels = std::vector<uint32_t>(256, 0xFF000000)});
    command(buildCursorRequest(9));
    cursor.waitUntilIdle();
    EXPECT_EQ(everyone.ofType(StreamPacketType::cursorImage).size(), 1u);
    // The requester gets no direct reply, because the image goes out through the broadcast alone.
    EXPECT_TRUE(viewer.packets().empty());
}

}  // namespace
