// The sound classes against a real PulseAudio daemon: system sound captured from the default
// sink's monitor leaves as Opus that FFmpeg's own decoder turns back into the tone that was
// played, and the viewer's microphone is heard on the "BlackHole" sink and nowhere else.

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "OggOpusFile.h"
#include "OpusTestSound.h"
#include "PulseAudioServer.h"
#include "platform/AudioSystem.h"
#include "platform/OpusCodec.h"
#include "stream/OpusAudioEncoder.h"
#include "stream/OpusAudioPlayer.h"
#include "stream/OpusMicCapture.h"

namespace stream::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<uint8_t>>;

// 20 periods in each 20 ms, so that every piece of 960 frames holds whole periods.
constexpr double kToneHz = 1000;

QByteArray bytesOf(const std::vector<float>& samples) {
    return QByteArray(reinterpret_cast<const char*>(samples.data()),
                      qsizetype(samples.size() * sizeof(float)));
}

std::vector<float> samplesOf(const QByteArray& bytes) {
    std::vector<float> samples(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// Raw 48 kHz stereo float, as pacat and parec speak it, in small pieces: parec loses what it
// holds when it is ended, and left alone it holds seconds.
QStringList rawFormat() {
    return {"--format=float32le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=20"};
}

// Where one channel is loud: the first and last sample above `threshold`, and the stretch in
// between less a tenth at each end.
struct Loud {
    double seconds = 0;
    std::vector<float> middle;
};

Loud loudPart(std::span<const float> channel, float threshold = 0.1f) {
    const auto above = [&](float sample) { return std::fabs(sample) > threshold; };
    const auto first = std::find_if(channel.begin(), channel.end(), above);
    if (first == channel.end()) {
        return {};
    }
    const auto last = std::find_if(channel.rbegin(), channel.rend(), above).base();
    const std::size_t length = std::size_t(last - first);
    const std::size_t margin = length / 10;
    return {double(length) / kRate, std::vector<float>(first + margin, last - margin)};
}

// Stretches of 5 ms or more without sound inside the tone: where the sound ran dry.
int silentGaps(std::span<const float> channel) {
    const auto loud = [](float sample) { return std::fabs(sample) > 0.1f; };
    const auto first = std::find_if(channel.begin(), channel.end(), loud);
    const auto last = std::find_if(channel.rbegin(), channel.rend(), loud).base();
    int gaps = 0;
    std::size_t quiet = 0;
    for (auto sample = first; sample < last; ++sample) {
        if (std::fabs(*sample) < 0.01f) {
            ++quiet;
            continue;
        }
        gaps += quiet >= 240;
        quiet = 0;
    }
    return gaps;
}

// The tone came through: it lasted `seconds`, never ran dry, and nearly every 20 ms of it is
// the tone and nothing else. On a loaded machine a null sink's monitor can miss what the sink
// re-renders after a stream ran dry; one such glitch spoils a piece or two, not the verdict.
void expectTone(std::span<const float> frames, double seconds, double tolerance) {
    constexpr std::size_t kPiece = 960;
    for (const std::size_t channel : {0u, 1u}) {
        SCOPED_TRACE(channel == 0 ? "left" : "right");
        const auto samples = channelOf(frames, channel);
        const Loud loud = loudPart(samples);
        EXPECT_NEAR(loud.seconds, seconds, tolerance);
        EXPECT_LE(silentGaps(samples), 1);
        const std::size_t pieces = loud.middle.size() / kPiece;
        std::size_t tonal = 0;
        for (std::size_t i = 0; i < pieces; ++i) {
            const auto piece = std::span(loud.middle).subspan(i * kPiece, kPiece);
            tonal +=
                powerShareAt(piece, kToneHz) > 0.9 && powerShareAt(piece, 1.5 * kToneHz) < 0.02;
        }
        EXPECT_GT(pieces, 0u);
        EXPECT_GE(double(tonal), 0.95 * double(pieces));
        EXPECT_NEAR(rms(loud.middle), 0.5 / std::sqrt(2), 0.08);
    }
}

class OpusPulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.log().toStdString();
        audio = platform::makeSystemAudio();
    }

    // Plays the frames into the "Default" sink and returns once they have been played.
    void playIntoDefault(const std::vector<float>& frames) {
        const auto played = server.run(
            "pacat", QStringList{"--playback", "--device=Default"} << rawFormat(), bytesOf(frames));
        ASSERT_TRUE(played.succeeded()) << played.standardError.toStdString();
    }

    // Records a sink's monitor for the given time, in another thread.
    std::future<std::vector<float>> recordMonitor(const QString& sink,
                                                  std::chrono::milliseconds duration) {
        return std::async(std::launch::async, [this, sink, duration] {
            const auto recorded = server.run(
                "parec", QStringList{"--device=" + sink + ".monitor"} << rawFormat(), {}, duration);
            return samplesOf(recorded.standardOutput);
        });
    }

    PulseAudioServer server;
    std::shared_ptr<platform::AudioSystem> audio;
};

TEST_F(OpusPulseAudioTest, FindsTheBlackHoleSinkByPartOfItsName) {
    const auto devices = audio->outputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Default");
    EXPECT_EQ(devices[1].name, "BlackHole");
    EXPECT_EQ(OpusAudioPlayer::findOutputDeviceID("blackhole", *audio), devices[1].id);
    EXPECT_EQ(OpusAudioPlayer::findOutputDeviceID("Soundflower", *audio), std::nullopt);
    // The server's default output, which the host streams, by its device name.
    EXPECT_EQ(audio->defaultOutputDeviceName(), "Default");
    ASSERT_TRUE(server.run("pactl", {"set-default-sink", "BlackHole"}).succeeded());
    EXPECT_EQ(audio->defaultOutputDeviceName(), "BlackHole");
}

TEST_F(OpusPulseAudioTest, SystemSoundLeavesAsOpusThatFfmpegDecodesToTheSameTone) {
    struct Timed {
        std::vector<uint8_t> bytes;
        Clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Timed> packets;
    OpusAudioEncoder encoder(96000);
    const auto capture = audio->makeInputStream(platform::AudioInputSource::defaultOutputMonitor);
    // The capture thread is the encoder's one serial caller here.
    ASSERT_TRUE(capture->start([&](const platform::AudioSampleBuffer& buffer) {
        encoder.encode(buffer, [&](std::span<const uint8_t> packet) {
            std::lock_guard guard(mutex);
            packets.push_back({{packet.begin(), packet.end()}, Clock::now()});
        });
    }));
    std::this_thread::sleep_for(200ms);

    // One second of the tone, then one of silence, in one stream so that the sink never idles.
    const auto sound = tone(kToneHz, kRate);
    std::vector<float> frames = interleave(sound, sound);
    frames.resize(frames.size() * 2, 0.0f);
    playIntoDefault(frames);
    std::this_thread::sleep_for(300ms);
    const auto stoppedAt = Clock::now();
    capture->stop();

    Packets sent;
    for (const auto& packet : packets) {
        sent.push_back(packet.bytes);
    }
    // The tone touches 50 or 51 chunks; two silent chunks go before it and two after it.
    EXPECT_GE(sent.size(), 50u);
    EXPECT_LE(sent.size(), 55u);
    ASSERT_FALSE(packets.empty());
    EXPECT_GT(stoppedAt - packets.back().at, 800ms) << "silence still sent packets";

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath("system-sound.ogg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(oggOpusFile(sent));
    file.close();
    base::ChildProcessRequest request;
    request.program = "ffmpeg";
    request.arguments = {"-nostdin", "-hide_banner",  "-loglevel", "error", "-c:a", "opus",
                         "-i",       file.fileName(), "-f",        "f32le", "-ac",  "2",
                         "-ar",      "48000",         "-"};
    const auto decoded = base::runProcess(request);
    ASSERT_TRUE(decoded.succeeded()) << decoded.standardError.toStdString();
    expectTone(samplesOf(decoded.standardOutput), 1.0, 0.05);
}

TEST_F(OpusPulseAudioTest, ViewerMicrophoneIsHeardOnBlackHoleAndNotOnTheDefaultSink) {
    // What a viewer's microphone capture sends: 1.5 s of the tone.
    const auto encoder =
        platform::OpusPacketEncoder::create(64000, platform::OpusPacketEncoder::Content::voice);
    const auto sound = tone(kToneHz, 75 * 960);
    Packets packets;
    for (std::size_t at = 0; at < sound.size(); at += 960) {
        const auto chunk = std::span(sound).subspan(at, 960);
        const auto packet = encoder->encode(chunk, chunk);
        packets.emplace_back(packet.begin(), packet.end());
    }

    OpusAudioPlayer player("BlackHole", *audio);
    player.start();
    auto onBlackHole = recordMonitor("BlackHole", 2800ms);
    auto onDefault = recordMonitor("Default", 2800ms);
    std::this_thread::sleep_for(500ms);
    // At the pace a viewer's packets arrive.
    auto next = Clock::now();
    for (const auto& packet : packets) {
        player.enqueueOpusPacket(packet);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }

    const auto heard = onBlackHole.get();
    const auto elsewhere = onDefault.get();
    ASSERT_GT(heard.size(), 2u * kRate);
    expectTone(heard, 1.5, 0.1);
    ASSERT_GT(elsewhere.size(), 2u * kRate);
    EXPECT_LT(rms(elsewhere), 1e-4);
}

TEST_F(OpusPulseAudioTest, PlayerDoesNotMoveToTheDefaultSinkWhenItsDeviceGoesAway) {
    OpusAudioPlayer player("BlackHole", *audio);
    player.start();
    const auto encoder =
        platform::OpusPacketEncoder::create(64000, platform::OpusPacketEncoder::Content::voice);
    const auto chunk = tone(kToneHz, 960);
    const auto encoded = encoder->encode(chunk, chunk);
    const std::vector<uint8_t> packet(encoded.begin(), encoded.end());
    const auto playFor = [&](std::chrono::milliseconds duration) {
        for (auto next = Clock::now(), end = next + duration; next < end;) {
            player.enqueueOpusPacket(packet);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    };
    playFor(300ms);

    const auto modules = server.run("pactl", {"list", "short", "modules"});
    QString blackHoleModule;
    for (const QString& line : QString::fromUtf8(modules.standardOutput).split('\n')) {
        if (line.contains("sink_name=BlackHole")) {
            blackHoleModule = line.section('\t', 0, 0);
        }
    }
    ASSERT_FALSE(blackHoleModule.isEmpty());
    ASSERT_TRUE(server.run("pactl", {"unload-module", blackHoleModule}).succeeded());

    auto onDefault = recordMonitor("Default", 1500ms);
    std::this_thread::sleep_for(300ms);
    playFor(1000ms);
    const auto elsewhere = onDefault.get();
    ASSERT_GT(elsewhere.size(), 2u * kRate);
    EXPECT_LT(rms(elsewhere), 1e-4);
}

TEST_F(OpusPulseAudioTest, MicrophoneCaptureOfTheDefaultInputMakesVoicePackets) {
    // The test daemon's default input is the monitor of its default sink.
    std::mutex mutex;
    Packets packets;
    OpusMicCapture capture(audio);
    capture.start([&](std::span<const uint8_t> packet) {
        std::lock_guard guard(mutex);
        packets.emplace_back(packet.begin(), packet.end());
    });
    std::this_thread::sleep_for(300ms);
    const auto sound = tone(kToneHz, kRate);
    std::vector<float> frames = interleave(sound, sound);
    frames.resize(frames.size() * 3 / 2, 0.0f);
    playIntoDefault(frames);
    capture.stop();
    std::this_thread::sleep_for(100ms);

    std::lock_guard guard(mutex);
    // The tone's 50 or 51 chunks, three silent ones before it and three after it.
    EXPECT_GE(packets.size(), 50u);
    EXPECT_LE(packets.size(), 57u);
    const auto decoder = platform::OpusPacketDecoder::create();
    std::vector<float> decoded;
    for (const auto& packet : packets) {
        const auto pcm = decoder->decode(packet);
        EXPECT_EQ(pcm.size(), 2u * 960);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    expectTone(decoded, 1.0, 0.05);
}

}  // namespace
}  // namespace stream::test
