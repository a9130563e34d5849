#pragma once

#include <array>
#include <optional>

#include <QString>

namespace model {

// The sizes a virtual display can have. The order is fixed: a preset's index in it is what
// the stream packets carry.
enum class VirtualDisplayPreset { hd900, fhd1080, fhd1080HiDPI, qhd1440 };

inline constexpr std::array kAllVirtualDisplayPresets{
    VirtualDisplayPreset::hd900, VirtualDisplayPreset::fhd1080, VirtualDisplayPreset::fhd1080HiDPI,
    VirtualDisplayPreset::qhd1440};

QString rawValue(VirtualDisplayPreset preset);
std::optional<VirtualDisplayPreset> virtualDisplayPresetFromRawValue(const QString& text);
QString title(VirtualDisplayPreset preset);

int indexOf(VirtualDisplayPreset preset);
std::optional<VirtualDisplayPreset> virtualDisplayPresetAt(int index);

}  // namespace model
