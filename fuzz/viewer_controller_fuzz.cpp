// The packets a host sends, as a viewer's stream session handles them: the session's own packet
// handling (the round trip and the host's rates, cursors standard, cached and drawn, the virtual
// display and lock states, the display list, the host's diagnostics and clipboard, the reply to a
// hole punch) with the media pipeline and its real decoders behind it, a video view to show the
// cursors on, a clipboard in memory and a sound system of stand-ins. The input is a run of
// packets, each after its two-byte big-endian length, so that what one packet leaves (a cached
// cursor, a parameter set, a cursor sequence number) meets the next. None may crash or read out
// of bounds.
//
// The session is not connected: a connection would open WebSockets and a datagram puncher
// that queries STUN servers. So a punch reply is read but stops where it finds no puncher of
// its own, and the session's sound player stays shut; the sound packets go to a pipeline of
// their own as well, whose player plays into an output that takes every buffer at once, so that
// their decoding is reached too. That player lives for the whole run (one made per input would
// be let go on its own thread, after the input has returned) and is stopped after each input,
// which forgets the decoder's state.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>

#include "FakeAudioSystem.h"
#include "FakeClipboard.h"
#include "PacketRun.h"
#include "base/Clock.h"
#include "stream/OpusAudioPlayer.h"
#include "stream/StreamPacketType.h"
#include "viewer/StreamMediaPipeline.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"

namespace {

// Plays every buffer at once and keeps none, so that a long run stays small; a test can wait
// for the player's stop.
class DiscardingOutput final : public platform::AudioOutputStream {
public:
    bool start() override {
        std::lock_guard guard(mutex_);
        running_ = true;
        return true;
    }
    void stop() override {
        std::lock_guard guard(mutex_);
        running_ = false;
        ++stops_;
        changed_.notify_all();
    }
    bool isRunning() const override {
        std::lock_guard guard(mutex_);
        return running_;
    }
    bool schedule(std::span<const float>, PlayedFn onPlayed) override {
        if (!isRunning())
            return false;
        onPlayed();
        return true;
    }
    void setVolume(float) override {}

    void waitForStops(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stops_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    int stops_ = 0;
};

class DiscardingAudioSystem final : public platform::AudioSystem {
public:
    DiscardingOutput* output = nullptr;

    std::vector<platform::AudioOutputDevice> outputDevices() override { return {}; }
    std::optional<QString> defaultOutputDeviceName() override { return std::nullopt; }
    std::unique_ptr<platform::AudioOutputStream> makeOutputStream(std::optional<QString>) override {
        auto stream = std::make_unique<DiscardingOutput>();
        output = stream.get();
        return stream;
    }
    std::unique_ptr<platform::AudioInputStream> makeInputStream(
        platform::AudioInputSource) override {
        return nullptr;
    }
};

struct SoundPath {
    DiscardingAudioSystem audio;
    stream::OpusAudioPlayer player{std::nullopt, audio};
    viewer::StreamMediaPipeline pipeline{player, nullptr};
    int stops = 0;
};
SoundPath* sound = nullptr;

// What the decoders and the cursor decoding handed to the main thread is done there.
void settle(viewer::StreamViewerController& controller) {
    controller.waitUntilIdle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Cursors become pixmaps, which need a GUI application; no display is needed for them.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    sound = new SoundPath;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto packets = fuzz::packetsOf(std::span(data, size));

    base::ManualClock clock;
    auto audio = std::make_shared<FakeAudioSystem>();
    FakeClipboard clipboard;
    viewer::StreamVideoItem view;
    view.setSize({1280, 800});
    {
        model::DeviceInfo device;
        device.slug = QStringLiteral("studio");
        device.name = QStringLiteral("Studio");
        viewer::StreamViewerController::Environment environment;
        environment.audio = audio;
        environment.clipboard = &clipboard;
        environment.clock = &clock;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.meshIsRunning = [] { return false; };
        viewer::StreamViewerController controller(
            device, model::StreamTransportMode::lan,
            [](model::StreamTransportMode, std::function<void(network::ResolvedStreamRoute)>) {},
            nullptr, [] {}, [] {}, [] {}, environment);
        controller.setDisplayView(&view);

        for (const auto packet : packets) {
            controller.handleIncomingPacket(packet);
            settle(controller);
        }
        settle(controller);
    }

    sound->player.start();
    for (const auto packet : packets) {
        if (!packet.empty() && packet[0] == uint8_t(stream::StreamPacketType::audioPacket))
            sound->pipeline.tryHandleMediaPacket(packet, false);
    }
    sound->player.stop();
    sound->audio.output->waitForStops(++sound->stops);

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return 0;
}
