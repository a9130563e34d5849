#include "host/ViewerMicSink.h"

#include <gtest/gtest.h>

#include "../stream/OpusTestSound.h"
#include "FakeAudioSystem.h"
#include "platform/OpusCodec.h"

namespace host::test {
namespace {

using Calls = FakeAudioOutput::Calls;
using stream::test::tone;

TEST(ViewerMicSink, PlaysIntoItsOwnSinkOnlyWhileThatSinkIsNotTheDefaultOutput) {
    const auto audio = std::make_shared<FakeAudioSystem>();
    audio->devices = {{1, "speakers", "Speakers"}, {2, "BlackHole", "BlackHole 2ch"}};
    audio->setDefaultOutput("BlackHole");
    base::ManualClock clock;
    ViewerMicSink sink(audio, clock);
    const std::vector<float> sound = tone(440, 960);
    const auto encoder =
        platform::OpusPacketEncoder::create(32000, platform::OpusPacketEncoder::Content::voice);
    const auto encoded = encoder->encode(sound, sound);
    const std::vector<uint8_t> packet(encoded.begin(), encoded.end());
    const auto played = [&] {
        sink.waitUntilIdle();
        // The player's own queue is done with a packet once it is scheduled or dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return audio->output->calls().scheduled.size();
    };

    // The sink is the default output, which the host streams back: nothing is played.
    sink.enqueue(packet);
    EXPECT_EQ(played(), 0u);
    EXPECT_EQ(audio->outputDeviceNames(), (std::vector<std::optional<QString>>{"BlackHole"}));

    // The default moves; within the second the sink still counts as the default.
    audio->setDefaultOutput("speakers");
    sink.enqueue(packet);
    EXPECT_EQ(played(), 0u);
    clock.advance(ViewerMicSink::kDefaultOutputCheckInterval);
    sink.enqueue(packet);
    EXPECT_TRUE(audio->output->waitFor([](const Calls& c) { return c.scheduled.size() == 1; }));

    audio->setDefaultOutput("BlackHole");
    clock.advance(ViewerMicSink::kDefaultOutputCheckInterval);
    sink.enqueue(packet);
    EXPECT_EQ(played(), 1u);
}

}  // namespace
}  // namespace host::test
