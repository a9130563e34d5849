#pragma once

#include <QColor>
#include <QString>

#include "viewer/StreamViewerWindow/StreamPerfStats.h"

namespace viewer {

// What the link menu, its face, its tip and the performance overlay read of the session.
struct StreamLinkState {
    QString routeLabel;
    bool isConnected = false;
    bool udpActive = false;
    bool udpPunching = false;
    int effectiveAutoKbps = 0;
};

// The link and telemetry menu's numbers and texts. Over datagrams the receiver's frame and
// bit rates count, otherwise the host's.
namespace telemetry {

int fps(const StreamPerfStats& stats, const StreamLinkState& link);
int kbps(const StreamPerfStats& stats, const StreamLinkState& link);
// Fewer than 2 frames a second and less than 80 kbit/s.
bool idle(const StreamPerfStats& stats, const StreamLinkState& link);
QString rateText(const StreamPerfStats& stats, const StreamLinkState& link);  // Mbit/s, "%.1f"
QString abrText(const StreamLinkState& link);
QString lossText(const StreamPerfStats& stats);  // percent, "%.1f"
// The host's encoder words when it sent them, else the codec of the last parameter set.
QString codecText(const StreamPerfStats& stats);
QString throughputText(const StreamPerfStats& stats, const StreamLinkState& link);

// No measurement slate, a short round trip green, a long one orange.
QColor rttTint(int rttMs);
QColor slateMuted();

// The part after the route on the menu's face while connected.
enum class FaceStatus { none, upgrading, roundTrip, idle };
FaceStatus faceStatus(const StreamPerfStats& stats, const StreamLinkState& link);
QString faceStatusText(const StreamPerfStats& stats, const StreamLinkState& link);
QColor faceStatusColor(const StreamPerfStats& stats, const StreamLinkState& link);
// The "FEC" badge: over datagrams after the receiver's first repaired frame.
bool showsFecBadge(const StreamPerfStats& stats, const StreamLinkState& link);

QString tipTitle(const StreamLinkState& link);
QString tipSubtitle(const StreamPerfStats& stats, const StreamLinkState& link);
// The first row of the open menu, shown while connected.
QString summaryRow(const StreamPerfStats& stats, const StreamLinkState& link);

}  // namespace telemetry

// The performance overlay's lines (English only). An empty optional line is not shown.
namespace perfHud {

QString routeLine(const StreamPerfStats& stats, const QString& routeLabel);
QString timingLine(const StreamPerfStats& stats, const StreamLinkState& link);
// Shown while the host reported an encode time or a frame interval.
QString encoderLine(const StreamPerfStats& stats);
// Shown over datagrams.
QString datagramLine(const StreamPerfStats& stats, const StreamLinkState& link);

}  // namespace perfHud

}  // namespace viewer
