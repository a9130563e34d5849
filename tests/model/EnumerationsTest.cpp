/*
 * Pins the stored texts, the translated titles and the list order of the model's enumerations,
 * along with the equality of TunnelStatus. Stored texts must convert both ways and match exactly,
 * since a changed one would no longer be recognised in data already written. Titles are read once
 * per language by switching a process-wide override between calls, which the fixture clears after
 * each test.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "base/L10n.h"
#include "model/ScreenQualityPreference.h"
#include "model/StreamTransportMode.h"
#include "model/TunnelStatus.h"
#include "model/VirtualDisplayPreset.h"

using namespace model;

namespace {

// Runs a check once in each language and restores the system's choice.
class BothLanguages : public ::testing::Test {
protected:
    // Runs even when an assertion ended the test early, so a forced language cannot leak into
    // later tests of the same program.
    void TearDown() override { base::L10n::overrideForTesting(std::nullopt); }
    void english() { base::L10n::overrideForTesting(false); }
    void chinese() { base::L10n::overrideForTesting(true); }
};

TEST(StreamTransportMode, RawValuesAreExactAndOrdered) {
    // In the order of kAllStreamTransportModes. The loop is bounded by that list, so a mode added
    // there needs its text here at the same position.
    const QString texts[] = {"auto", "easyTier", "cloudflare", "lan"};
    for (size_t i = 0; i < kAllStreamTransportModes.size(); ++i) {
        EXPECT_EQ(rawValue(kAllStreamTransportModes[i]), texts[i]);
        EXPECT_EQ(streamTransportModeFromRawValue(texts[i]), kAllStreamTransportModes[i]);
    }
    // No case folding and no trimming: "easytier" differs from the valid text by one capital, "
    // lan" by a leading space.
    for (const char* bad : {"Auto", "easytier", "", "LAN", " lan"})
        EXPECT_FALSE(streamTransportModeFromRawValue(bad)) << bad;
}

TEST_F(BothLanguages, StreamTransportModeTitles) {
    english();
    EXPECT_EQ(title(StreamTransportMode::auto_), "Auto (LAN → EasyTier → CF)");
    EXPECT_EQ(title(StreamTransportMode::easyTier), "EasyTier P2P (Built-in)");
    EXPECT_EQ(title(StreamTransportMode::cloudflare), "Cloudflare 443 Tunnel");
    EXPECT_EQ(title(StreamTransportMode::lan), "LAN Direct");
    // The same calls now have to give other texts, so a title must be looked up on each call and
    // not kept from the first language.
    chinese();
    EXPECT_EQ(title(StreamTransportMode::auto_), "自动优选 (局域网 → EasyTier → CF)");
    EXPECT_EQ(title(StreamTransportMode::easyTier), "EasyTier P2P 直连（内置）");
    EXPECT_EQ(title(StreamTransportMode::cloudflare), "Cloudflare 443 隧道");
    EXPECT_EQ(title(StreamTransportMode::lan), "局域网直连");
}

TEST(ScreenQualityPreference, RawValues) {
    EXPECT_EQ(screenQualityPreferenceFromRawValue("adaptive"), ScreenQualityPreference::adaptive);
    EXPECT_EQ(screenQualityPreferenceFromRawValue("full"), ScreenQualityPreference::full);
    EXPECT_FALSE(screenQualityPreferenceFromRawValue("Full"));
    EXPECT_EQ(rawValue(ScreenQualityPreference::full), "full");
}

TEST_F(BothLanguages, TunnelStatusLabelsAndEquality) {
    english();
    EXPECT_EQ(TunnelStatus::stopped().label(), "Standby");
    EXPECT_EQ(TunnelStatus::starting().label(), "Connecting...");
    EXPECT_EQ(TunnelStatus::ready().label(), "Tunnel Ready");
    // Only the prefix is translated; the message follows as it was given, in both languages.
    EXPECT_EQ(TunnelStatus::error("timeout").label(), "Error: timeout");
    chinese();
    EXPECT_EQ(TunnelStatus::stopped().label(), "待机");
    EXPECT_EQ(TunnelStatus::starting().label(), "连接隧道...");
    EXPECT_EQ(TunnelStatus::ready().label(), "隧道就绪");
    EXPECT_EQ(TunnelStatus::error("timeout").label(), "异常: timeout");

    EXPECT_EQ(TunnelStatus(), TunnelStatus::stopped());
    EXPECT_EQ(TunnelStatus::error("a"), TunnelStatus::error("a"));
    EXPECT_NE(TunnelStatus::error("a"), TunnelStatus::error("b"));
    // Equality looks at the state as well as the message: an error without text is still not the
    // stopped state.
    EXPECT_NE(TunnelStatus::error(""), TunnelStatus::stopped());
}

TEST_F(BothLanguages, VirtualDisplayPresetTextsTitlesAndIndices) {
    struct Row {
        VirtualDisplayPreset preset;
        const char* raw;
        const char* english;
        const char* chinese;
    };
    // The order is part of the check, as each row's position is also the index expected from
    // indexOf() and accepted by virtualDisplayPresetAt().
    const Row rows[] = {
        {VirtualDisplayPreset::hd900, "1600x900", "1600×900 (Fastest)", "1600×900 (极速低码率)"},
        {VirtualDisplayPreset::fhd1080, "1920x1080", "1920×1080 (Recommended)",
         "1920×1080 (推荐均衡)"},
        {VirtualDisplayPreset::fhd1080HiDPI, "1920x1080-hidpi", "1920×1080 Retina (HiDPI)",
         "1920×1080 Retina (锐利)"},
        {VirtualDisplayPreset::qhd1440, "2560x1440", "2560×1440 (2K)", "2560×1440 (2K)"},
    };
    for (int i = 0; i < 4; ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(kAllVirtualDisplayPresets[i], r.preset);
        EXPECT_EQ(indexOf(r.preset), i);
        EXPECT_EQ(virtualDisplayPresetAt(i), r.preset);
        EXPECT_EQ(rawValue(r.preset), r.raw);
        EXPECT_EQ(virtualDisplayPresetFromRawValue(r.raw), r.preset);
        // Has to be set again for each row, because the row before ended in Chinese.
        english();
        EXPECT_EQ(title(r.preset), QString(r.english));
        chinese();
        EXPECT_EQ(title(r.preset), QString(r.chinese));
    }
    // Valid indices are 0 to 3; one step past either end gives no preset rather than the nearest
    // one.
    EXPECT_FALSE(virtualDisplayPresetAt(4));
    EXPECT_FALSE(virtualDisplayPresetAt(-1));
    // The title spells it "HiDPI", but the stored text is "1920x1080-hidpi", and only that
    // spelling is recognised.
    EXPECT_FALSE(virtualDisplayPresetFromRawValue("1920x1080-HiDPI"));
}

}  // namespace
