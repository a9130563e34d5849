#pragma once

#include <QObject>
#include <QString>

namespace viewer {

// The live counters of one stream window, which its telemetry menu and overlay show. Written
// and read on the main thread only; every change emits `changed`.
class StreamPerfStats : public QObject {
    Q_OBJECT
    Q_PROPERTY(int rttMs READ rttMs NOTIFY changed)
    Q_PROPERTY(int hostFps READ hostFps NOTIFY changed)
    Q_PROPERTY(int hostKbps READ hostKbps NOTIFY changed)
    Q_PROPERTY(double hostEncodeMs READ hostEncodeMs NOTIFY changed)
    Q_PROPERTY(double hostP99IntervalMs READ hostP99IntervalMs NOTIFY changed)
    Q_PROPERTY(int hostVtDropped READ hostVtDropped NOTIFY changed)
    Q_PROPERTY(QString hostCodecDetail READ hostCodecDetail NOTIFY changed)
    Q_PROPERTY(int udpRxFps READ udpRxFps NOTIFY changed)
    Q_PROPERTY(int udpRxKbps READ udpRxKbps NOTIFY changed)
    Q_PROPERTY(int udpFecRecovered READ udpFecRecovered NOTIFY changed)
    Q_PROPERTY(int udpUnrecoverable READ udpUnrecoverable NOTIFY changed)
    Q_PROPERTY(int udpLossPermille READ udpLossPermille NOTIFY changed)
    Q_PROPERTY(int udpFecPct READ udpFecPct NOTIFY changed)
    Q_PROPERTY(int renderFps READ renderFps NOTIFY changed)
    Q_PROPERTY(double udpReassembleMs READ udpReassembleMs NOTIFY changed)
    Q_PROPERTY(double decodeRenderMs READ decodeRenderMs NOTIFY changed)
    Q_PROPERTY(QString rendererLabel READ rendererLabel NOTIFY changed)
    Q_PROPERTY(QString activeCodecLabel READ activeCodecLabel NOTIFY changed)
    Q_PROPERTY(bool showPerfHud READ showPerfHud WRITE setShowPerfHud NOTIFY changed)
public:
    explicit StreamPerfStats(QObject* parent = nullptr) : QObject(parent) {}

    int rttMs() const { return rttMs_; }
    int hostFps() const { return hostFps_; }
    int hostKbps() const { return hostKbps_; }
    double hostEncodeMs() const { return hostEncodeMs_; }
    double hostP99IntervalMs() const { return hostP99IntervalMs_; }
    int hostVtDropped() const { return hostVtDropped_; }
    QString hostCodecDetail() const { return hostCodecDetail_; }
    int udpRxFps() const { return udpRxFps_; }
    int udpRxKbps() const { return udpRxKbps_; }
    int udpFecRecovered() const { return udpFecRecovered_; }
    int udpUnrecoverable() const { return udpUnrecoverable_; }
    int udpLossPermille() const { return udpLossPermille_; }
    int udpFecPct() const { return udpFecPct_; }
    int renderFps() const { return renderFps_; }
    double udpReassembleMs() const { return udpReassembleMs_; }
    double decodeRenderMs() const { return decodeRenderMs_; }
    QString rendererLabel() const { return rendererLabel_; }
    QString activeCodecLabel() const { return activeCodecLabel_; }
    bool showPerfHud() const { return showPerfHud_; }

    void setRttMs(int value) { publish(rttMs_, value); }
    void setHostFps(int value) { publish(hostFps_, value); }
    void setHostKbps(int value) { publish(hostKbps_, value); }
    void setHostEncodeMs(double value) { publish(hostEncodeMs_, value); }
    void setHostP99IntervalMs(double value) { publish(hostP99IntervalMs_, value); }
    void setHostVtDropped(int value) { publish(hostVtDropped_, value); }
    void setHostCodecDetail(const QString& value) { publish(hostCodecDetail_, value); }
    void setUdpRxFps(int value) { publish(udpRxFps_, value); }
    void setUdpRxKbps(int value) { publish(udpRxKbps_, value); }
    void setUdpFecRecovered(int value) { publish(udpFecRecovered_, value); }
    void setUdpUnrecoverable(int value) { publish(udpUnrecoverable_, value); }
    void setUdpLossPermille(int value) { publish(udpLossPermille_, value); }
    void setUdpFecPct(int value) { publish(udpFecPct_, value); }
    void setRenderFps(int value) { publish(renderFps_, value); }
    void setUdpReassembleMs(double value) { publish(udpReassembleMs_, value); }
    void setDecodeRenderMs(double value) { publish(decodeRenderMs_, value); }
    void setRendererLabel(const QString& value) { publish(rendererLabel_, value); }
    void setActiveCodecLabel(const QString& value) { publish(activeCodecLabel_, value); }
    void setShowPerfHud(bool value) { publish(showPerfHud_, value); }

signals:
    void changed();

private:
    template <typename T>
    void publish(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        emit changed();
    }

    int rttMs_ = 0;
    int hostFps_ = 0;
    int hostKbps_ = 0;
    double hostEncodeMs_ = 0;
    double hostP99IntervalMs_ = 0;
    int hostVtDropped_ = 0;
    QString hostCodecDetail_;
    int udpRxFps_ = 0;
    int udpRxKbps_ = 0;
    int udpFecRecovered_ = 0;
    int udpUnrecoverable_ = 0;
    int udpLossPermille_ = 0;
    int udpFecPct_ = 0;
    int renderFps_ = 0;
    double udpReassembleMs_ = 0;
    double decodeRenderMs_ = 0;
    // The video view draws with OpenGL through the scene graph.
    QString rendererLabel_ = QStringLiteral("OpenGL");
    QString activeCodecLabel_ = QStringLiteral("H.264");
    bool showPerfHud_ = false;
};

}  // namespace viewer
