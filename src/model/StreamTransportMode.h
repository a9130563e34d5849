#pragma once

#include <array>
#include <optional>

#include <QString>

namespace model {

// The road by which a stream reaches a host.
enum class StreamTransportMode { auto_, easyTier, cloudflare, lan };

inline constexpr std::array kAllStreamTransportModes{
    StreamTransportMode::auto_, StreamTransportMode::easyTier, StreamTransportMode::cloudflare,
    StreamTransportMode::lan};

QString rawValue(StreamTransportMode mode);
std::optional<StreamTransportMode> streamTransportModeFromRawValue(const QString& text);
QString title(StreamTransportMode mode);
// The mode's name in logs and connection texts.
QString shortName(StreamTransportMode mode);

}  // namespace model
