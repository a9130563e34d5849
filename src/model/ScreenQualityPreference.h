#pragma once

#include <optional>

#include <QString>

namespace model {

// The image quality asked of the screen-sharing client.
enum class ScreenQualityPreference { adaptive, full };

QString rawValue(ScreenQualityPreference quality);
std::optional<ScreenQualityPreference> screenQualityPreferenceFromRawValue(const QString& text);

}  // namespace model
