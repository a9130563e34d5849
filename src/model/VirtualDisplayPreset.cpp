/*
 * Converts display presets to and from raw texts, titles and indexes. Both raw-text directions
 * read one table, while the index functions rest on the order of the enum.
 */
#include "model/VirtualDisplayPreset.h"

#include "base/L10n.h"
#include "model/JsonFields.h"

namespace model {

namespace {

// The suffix "-hidpi" keeps apart two presets that share 1920x1080.
constexpr EnumTexts<VirtualDisplayPreset, 4> kTexts{{
    {VirtualDisplayPreset::hd900, "1600x900"},
    {VirtualDisplayPreset::fhd1080, "1920x1080"},
    {VirtualDisplayPreset::fhd1080HiDPI, "1920x1080-hidpi"},
    {VirtualDisplayPreset::qhd1440, "2560x1440"},
}};

}  // namespace

QString rawValue(VirtualDisplayPreset preset) {
    return enumText(kTexts, preset);
}

std::optional<VirtualDisplayPreset> virtualDisplayPresetFromRawValue(const QString& text) {
    return enumFromText(kTexts, text);
}

QString title(VirtualDisplayPreset preset) {
    using base::L10n;
    switch (preset) {
        case VirtualDisplayPreset::hd900:
            return L10n::pick("1600×900 (Fastest)", "1600×900 (极速低码率)");
        case VirtualDisplayPreset::fhd1080:
            return L10n::pick("1920×1080 (Recommended)", "1920×1080 (推荐均衡)");
        case VirtualDisplayPreset::fhd1080HiDPI:
            return L10n::pick("1920×1080 Retina (HiDPI)", "1920×1080 Retina (锐利)");
        case VirtualDisplayPreset::qhd1440:
            return "2560×1440 (2K)";
    }
    return {};
}

// Needs the enum and kAllVirtualDisplayPresets in the same order: qhd1440 gives 3, and
// virtualDisplayPresetAt(3) gives it back.
int indexOf(VirtualDisplayPreset preset) {
    return static_cast<int>(preset);
}

// With four presets, 0 to 3 are valid; -1 and 4 give nullopt.
std::optional<VirtualDisplayPreset> virtualDisplayPresetAt(int index) {
    if (index < 0 || index >= static_cast<int>(kAllVirtualDisplayPresets.size()))
        return std::nullopt;
    return kAllVirtualDisplayPresets[static_cast<size_t>(index)];
}

}  // namespace model
