#include "viewer/StreamViewerWindow/StreamTelemetryTexts.h"

#include "base/L10n.h"
#include "viewer/StreamViewerWindow/CLocaleNumber.h"
#include "viewer/StreamViewerWindow/StreamWindowColors.h"

namespace viewer {

using base::L10n;

namespace telemetry {

int fps(const StreamPerfStats& stats, const StreamLinkState& link) {
    return link.udpActive ? stats.udpRxFps() : stats.hostFps();
}

int kbps(const StreamPerfStats& stats, const StreamLinkState& link) {
    return link.udpActive ? stats.udpRxKbps() : stats.hostKbps();
}

bool idle(const StreamPerfStats& stats, const StreamLinkState& link) {
    return fps(stats, link) < 2 && kbps(stats, link) < 80;
}

QString rateText(const StreamPerfStats& stats, const StreamLinkState& link) {
    return cLocaleFixed(kbps(stats, link) / 1000.0, 1);
}

QString abrText(const StreamLinkState& link) {
    return cLocaleFixed(link.effectiveAutoKbps / 1000.0, 1);
}

QString lossText(const StreamPerfStats& stats) {
    return cLocaleFixed(stats.udpLossPermille() / 10.0, 1);
}

QString codecText(const StreamPerfStats& stats) {
    return stats.hostCodecDetail().isEmpty() ? stats.activeCodecLabel() : stats.hostCodecDetail();
}

QString throughputText(const StreamPerfStats& stats, const StreamLinkState& link) {
    if (idle(stats, link))
        return L10n::pick(QStringLiteral("Idle"), QStringLiteral("静止"));
    return QString::number(fps(stats, link)) + QStringLiteral(" fps · ") + rateText(stats, link) +
           QStringLiteral(" Mbps");
}

QColor slateMuted() {
    return QColor::fromRgbF(0.608f, 0.659f, 0.745f);
}

QColor rttTint(int rttMs) {
    if (rttMs <= 0)
        return slateMuted();
    if (rttMs < 80)
        return QColor::fromRgbF(0.188f, 0.82f, 0.345f);
    if (rttMs <= 240)
        return slateMuted();
    return StreamWindowColors::systemOrange();
}

FaceStatus faceStatus(const StreamPerfStats& stats, const StreamLinkState& link) {
    if (!link.isConnected)
        return FaceStatus::none;
    if (link.udpPunching && !link.udpActive)
        return FaceStatus::upgrading;
    if (stats.rttMs() >= 1)
        return FaceStatus::roundTrip;
    if (idle(stats, link))
        return FaceStatus::idle;
    return FaceStatus::none;
}

QString faceStatusText(const StreamPerfStats& stats, const StreamLinkState& link) {
    switch (faceStatus(stats, link)) {
        case FaceStatus::none:
            return {};
        case FaceStatus::upgrading:
            return L10n::pick(QStringLiteral("Upgrading P2P…"), QStringLiteral("升级 P2P…"));
        case FaceStatus::roundTrip:
            return QString::number(stats.rttMs()) + QStringLiteral("ms");
        case FaceStatus::idle:
            return L10n::pick(QStringLiteral("Idle"), QStringLiteral("静止"));
    }
    return {};
}

QColor faceStatusColor(const StreamPerfStats& stats, const StreamLinkState& link) {
    switch (faceStatus(stats, link)) {
        case FaceStatus::upgrading:
            return StreamWindowColors::systemCyan();
        case FaceStatus::roundTrip:
            return rttTint(stats.rttMs());
        case FaceStatus::idle: {
            QColor colour = slateMuted();
            colour.setAlphaF(0.8f);
            return colour;
        }
        case FaceStatus::none:
            break;
    }
    return slateMuted();
}

bool showsFecBadge(const StreamPerfStats& stats, const StreamLinkState& link) {
    return link.isConnected && link.udpActive && stats.udpFecRecovered() > 0;
}

QString tipTitle(const StreamLinkState& link) {
    if (!link.isConnected)
        return L10n::pick(QStringLiteral("Connection Transport"), QStringLiteral("切换连接通道"));
    return L10n::pick(
        QStringLiteral("Link & Telemetry (") + link.routeLabel + QStringLiteral(")"),
        QStringLiteral("连接通道与实时监控（") + link.routeLabel + QStringLiteral("）"));
}

QString tipSubtitle(const StreamPerfStats& stats, const StreamLinkState& link) {
    if (!link.isConnected)
        return L10n::pick(
            QStringLiteral("Switch Auto / Direct P2P / EasyTier / Cloudflare / LAN"),
            QStringLiteral("可在自动 / P2P 直连 / EasyTier / Cloudflare / 局域网间切换"));
    QString text = QString::number(stats.rttMs()) + QStringLiteral(" ms · ") +
                   throughputText(stats, link) + QStringLiteral(" · ") + stats.activeCodecLabel() +
                   L10n::pick(QStringLiteral(" · ABR "), QStringLiteral(" · 自动码率 ")) +
                   abrText(link) + QStringLiteral(" Mbps");
    if (link.udpActive)
        text += L10n::pick(QStringLiteral(" · Loss "), QStringLiteral(" · 丢包 ")) +
                lossText(stats) + QStringLiteral("% · FEC ") + QString::number(stats.udpFecPct()) +
                QStringLiteral("%");
    return text;
}

QString summaryRow(const StreamPerfStats& stats, const StreamLinkState& link) {
    QString text = throughputText(stats, link) + QStringLiteral(" · ") + codecText(stats);
    if (link.udpActive && stats.udpFecRecovered() > 0)
        text += QStringLiteral(" · FEC");
    return text;
}

}  // namespace telemetry

namespace perfHud {

QString routeLine(const StreamPerfStats& stats, const QString& routeLabel) {
    return routeLabel + QStringLiteral(" · ") + telemetry::codecText(stats) +
           QStringLiteral(" · ") + stats.rendererLabel();
}

QString timingLine(const StreamPerfStats& stats, const StreamLinkState& link) {
    return QStringLiteral("RTT: ") + QString::number(stats.rttMs()) +
           QStringLiteral(" ms   FPS: ") + QString::number(telemetry::fps(stats, link)) +
           QStringLiteral(" (Host ") + QString::number(stats.hostFps()) +
           QStringLiteral(" · Render ") + QString::number(stats.renderFps()) +
           QStringLiteral(")   Rate: ") + cLocaleFixed(telemetry::kbps(stats, link) / 1000.0, 2) +
           QStringLiteral(" Mbps   Dec: ") + cLocaleFixed(stats.decodeRenderMs(), 1) +
           QStringLiteral(" ms");
}

QString encoderLine(const StreamPerfStats& stats) {
    if (!(stats.hostEncodeMs() > 0) && !(stats.hostP99IntervalMs() > 0))
        return {};
    return QStringLiteral("Enc: ") + cLocaleFixed(stats.hostEncodeMs(), 1) +
           QStringLiteral(" ms   P99 Δt: ") + cLocaleFixed(stats.hostP99IntervalMs(), 1) +
           QStringLiteral(" ms   VT Drop: ") + QString::number(stats.hostVtDropped());
}

QString datagramLine(const StreamPerfStats& stats, const StreamLinkState& link) {
    if (!link.udpActive)
        return {};
    return QStringLiteral("Loss: ") + telemetry::lossText(stats) + QStringLiteral("%   FEC: ") +
           QString::number(stats.udpFecPct()) + QStringLiteral("%   Reasm: ") +
           cLocaleFixed(stats.udpReassembleMs(), 1) + QStringLiteral(" ms   Fixed: ") +
           QString::number(stats.udpFecRecovered()) + QStringLiteral("   IDR: ") +
           QString::number(stats.udpUnrecoverable());
}

}  // namespace perfHud

}  // namespace viewer
