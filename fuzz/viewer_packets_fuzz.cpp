// The packets a viewer sends, as the host reads them: every reader of a viewer packet, then the
// engine's real command dispatch with the input injector, the clipboard and the microphone sink
// behind it (only the platform's sinks and the capture pipeline are stand-ins). The input is a
// run of packets, each after its two-byte big-endian length, so that state one packet leaves
// (held buttons, modifiers, a scroll in progress) meets the next. None may crash, read out of
// bounds or hand back bytes from outside its packet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "EngineFakes.h"
#include "FakeAudioSystem.h"
#include "FakeClipboard.h"
#include "PacketRun.h"
#include "host/HostClipboard.h"
#include "host/HostStreamEngine.h"
#include "host/InputInjector.h"
#include "host/ViewerMicSink.h"
#include "stream/StreamPacketsFromViewer.h"

namespace {

// Takes every event and keeps none, so that a long run stays small.
class DiscardingInputSink final : public platform::InputSink {
public:
    void postMouse(const platform::MouseEvent&) override {}
    void postScroll(const platform::ScrollEvent&) override {}
    void postKey(const platform::KeyboardEvent&) override {}
};

void requireWithin(std::span<const uint8_t> part, std::span<const uint8_t> packet) {
    if (!part.empty() &&
        (part.data() < packet.data() || part.data() + part.size() > packet.data() + packet.size()))
        std::abort();
}

void readAll(std::span<const uint8_t> packet) {
    (void)stream::readPointerMove(packet);
    (void)stream::readMouseButton(packet);
    (void)stream::readScrollWheel(packet);
    (void)stream::readKeyEvent(packet);
    (void)stream::readQualityCoarse(packet);
    (void)stream::readPing(packet);
    (void)stream::readClientClipboard(packet);
    (void)stream::readAudioToggle(packet);
    (void)stream::readTextInput(packet);
    if (const auto mic = stream::readMicPacket(packet))
        requireWithin(mic->opus, packet);
    (void)stream::readQualitySettings(packet);
    (void)stream::readVirtualDisplayChange(packet);
    if (const auto unlock = stream::readUnlockRequest(packet);
        unlock && unlock->password && unlock->password->toUtf8().size() > 0xFFFF)
        std::abort();
    (void)stream::readSelectDisplay(packet);
    (void)stream::readVideoAck(packet);
    if (const auto punch = stream::readPunchRequest(packet)) {
        for (const auto& endpoint : punch->endpoints)
            if (endpoint.ip.isEmpty() || endpoint.port == 0)
                std::abort();
    }
    (void)stream::readClientCapabilities(packet);
    (void)stream::readRelativeMove(packet);
    (void)stream::readGesture(packet);
    (void)stream::readCursorRequest(packet);
    (void)stream::readMatchWindow(packet);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The engine hands the clipboard and the display changes to the main thread's queue.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir logDir;
    const auto packets = fuzz::packetsOf(std::span(data, size));
    for (const auto packet : packets)
        readAll(packet);

    host::test::FakeCapturePipeline capture;
    capture.setRunning(true);
    capture.setBounds(1, {0, 0, 1920, 1080});
    host::test::FakeViewerServices viewers;
    host::test::FakeDatagramServer datagrams;
    host::test::RecordingSubscriber viewer;
    FakeClipboard clipboard;
    host::HostClipboard hostClipboard{
        clipboard, {.hasSubscribers = [] { return true; }, .broadcast = [](auto) {}}};
    auto audio = std::make_shared<FakeAudioSystem>();
    audio->devices = {{1, "BlackHole", "BlackHole 2ch"}};
    host::ViewerMicSink mic{audio};
    host::InputInjector input{std::make_shared<DiscardingInputSink>(), [] {
                                  return host::DisplayRect{0, 0, 1920, 1080};
                              }};
    host::HostStreamEngine engine({.capture = capture,
                                   .viewers = viewers,
                                   .lockState = nullptr,
                                   .hasHostCredential = [] { return false; },
                                   .datagramServer = &datagrams,
                                   .updateVirtualDisplayRefreshRate = {},
                                   .diagLogPath = logDir.filePath("stream-diag.log"),
                                   .clock = nullptr});
    engine.setCommandServices({
        .input = &input,
        .cursor = nullptr,
        .clipboard = &hostClipboard,
        .mic = &mic,
        .onRemoteVirtualDisplayChange = [](bool, model::VirtualDisplayPreset) {},
        .onRemoteAdaptiveVirtualDisplay = [](int, int, bool, double) {},
    });
    for (const auto packet : packets)
        engine.handleClientCommand(packet, QStringLiteral("203.0.113.7"), viewer.send());
    engine.waitUntilIdle();
    input.waitUntilIdle();
    mic.waitUntilIdle();
    QCoreApplication::processEvents();
    return 0;
}
