// The host's packets that are not media, and the window's commands to the host.

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQuickWindow>
#include <QScreen>

#include "base/Bytes.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerControllerMedia.h"

namespace viewer {

using base::L10n;
using stream::StreamPacketType;

namespace {

// A cursor's hot spot on one axis, within the picture as it is drawn (`extent` points long):
// one off the picture would name no point of it. The packet's reader has refused a spot that
// is not a finite number.
double hotSpotWithin(float spot, double extent) {
    // Both ends are allowed: on a picture 32 points long, 40 becomes 32 and -3 becomes 0.
    return std::clamp<double>(spot, 0, extent);
}

}  // namespace

// The caller must make sure that four bytes exist from offset on. Each byte is widened to uint32_t
// before its shift, because a plain uint8_t would be promoted to a signed int and a high first
// byte would reach its sign bit. The bytes 00 00 01 2C give 300.
uint32_t StreamViewerController::readUInt32BE(std::span<const uint8_t> data, size_t offset) {
    return (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
           (uint32_t{data[offset + 2]} << 8) | uint32_t{data[offset + 3]};
}

std::optional<Qt::CursorShape> StreamViewerController::standardCursor(uint8_t id) {
    // The host's ids follow its platform's cursor set; X has no resize cursor for one edge
    // only, nor drag-copy, drag-link, contextual-menu, vertical I-beam or disappearing-item
    // cursors, so those take the nearest shape.
    switch (id) {
        case 1:
            return Qt::ArrowCursor;
        case 2:
            return Qt::IBeamCursor;
        case 3:
            return Qt::PointingHandCursor;
        case 4:
            return Qt::OpenHandCursor;
        case 5:
            return Qt::ClosedHandCursor;
        case 6:
            return Qt::CrossCursor;
        case 7:
            return Qt::SizeHorCursor;
        case 8:
            return Qt::SizeVerCursor;
        case 9:
            return Qt::SizeHorCursor;
        case 10:
            return Qt::SizeHorCursor;
        case 11:
            return Qt::SizeVerCursor;
        case 12:
            return Qt::SizeVerCursor;
        case 13:
            return Qt::ForbiddenCursor;
        case 14:
            return Qt::DragCopyCursor;
        case 15:
            return Qt::DragLinkCursor;
        case 16:
            return Qt::ArrowCursor;
        case 17:
            return Qt::IBeamCursor;
        case 18:
            return Qt::ForbiddenCursor;
        default:
            // An unknown id gives no shape, and handleCursorUpdate then leaves the present cursor
            // as it is.
            return std::nullopt;
    }
}

// The first byte names the type and picks the handler, so an empty packet has to be refused before
// it is read. A type without a case is dropped silently, as is a packet whose reader returns
// nothing.
void StreamViewerController::handleIncomingPacket(std::span<const uint8_t> packet) {
    if (packet.empty())
        return;
    switch (static_cast<StreamPacketType>(packet[0])) {
        case StreamPacketType::h264Config:
        case StreamPacketType::videoFrame:
        case StreamPacketType::audioPacket:
        case StreamPacketType::hevcConfig:
            media_->pipeline.tryHandleMediaPacket(packet, udpActive_, std::nullopt);
            return;
        case StreamPacketType::pong:
            handlePong(packet);
            return;
        case StreamPacketType::cursorImage:
            // This kind has neither a cache id nor a sequence number. With nullopt and 0 the
            // picture is shown once decoded, but it is not cached and not checked for age.
            if (const auto picture = stream::readCursorImage(packet);
                picture && picture->width > 0 && picture->height > 0)
                decodeAndApplyCursorAsync({picture->png.begin(), picture->png.end()}, picture->hotX,
                                          picture->hotY, picture->width, picture->height,
                                          std::nullopt, 0);
            return;
        case StreamPacketType::virtualDisplayState:
            if (const auto state = stream::readVirtualDisplayState(packet)) {
                publish(remoteVirtualDisplaySupported_, state->supported);
                publish(remoteVirtualDisplayEnabled_, state->enabled);
                // A state without a preset leaves the last known one in place.
                if (state->preset)
                    publish(remoteVirtualDisplayPreset_, *state->preset);
                // Published last, so that whoever waits for this flag finds the values above
                // already filled in.
                publish(hasReceivedRemoteDisplayState_, true);
            }
            return;
        case StreamPacketType::lockState:
            handleLockState(packet);
            return;
        case StreamPacketType::displayList:
            handleDisplayList(packet);
            return;
        case StreamPacketType::cursorUpdate:
            handleCursorUpdate(packet);
            return;
        case StreamPacketType::hostDiagnostics:
            handleHostDiagnostics(packet);
            return;
        case StreamPacketType::hostClipboard:
            handleHostClipboard(packet);
            return;
        case StreamPacketType::punchReply:
            if (const std::optional<stream::PunchReply> reply = stream::readPunchReply(packet))
                handleUdpPunchAck(*reply);
            return;
        default:
            return;
    }
}

// The empty job returns once the queue has reached it, behind the decodes queued earlier. Those
// decodes post their results to the main queue, so a cursor may still be waiting to be applied
// when this returns.
void StreamViewerController::waitUntilIdle() {
    media_->pipeline.waitUntilIdle();
    cursorDecodeQueue_.sync([] {});
}

// Any readable pong counts as host activity and holds off sendPing's timeout, even when its stamp
// is too old to be timed.
void StreamViewerController::handlePong(std::span<const uint8_t> packet) {
    const std::optional<stream::Pong> pong = stream::readPong(packet);
    if (!pong)
        return;
    const double t = now();
    lastHostActivityWall_ = t;
    // Only the answer to the newest ping can be timed, because pendingPingWall_ holds that ping's
    // time alone. A result of 30 ms turns the wide-area pacing on, while 25 ms turns it off.
    if (pong->pingStamp == pendingPingSentMs_) {
        const int rtt = roundTripMs(pendingPingWall_, t);
        perfStats_.setRttMs(rtt);
        if (udpReceiver_)
            udpReceiver_->setMeasuredRttMs(rtt);
        setWanPacing(rtt > 25);
    }
    perfStats_.setHostFps(pong->fps);
    perfStats_.setHostKbps(pong->kbps);
    // A pong that carries no drop count is taken as reporting no drops.
    const int dropped = pong->droppedPackets.value_or(0);
    // The bit rate is not judged until perfStats_ holds a round trip of at least 1 ms. A pong that
    // was not timed itself uses the value held there.
    if (perfStats_.rttMs() >= 1)
        evaluateAutoBitrate(perfStats_.rttMs(), dropped);
}

// Accepting a number also records it, so ask once for each update and only when ready to act on
// it. 0 stands for an update without a number: it passes and leaves the last recorded number
// alone.
bool StreamViewerController::acceptCursorSequence(uint32_t sequence) {
    if (sequence == 0)
        return true;
    if (cursorSequenceIsStale(lastAppliedCursorSeq_, sequence))
        return false;
    lastAppliedCursorSeq_ = sequence;
    return true;
}

void StreamViewerController::applyCursor(const RemoteCursor& cursor) {
    // Without a video view there is nothing to show it on. The view shows it only while the
    // pointer is over the picture.
    if (!displayView_)
        return;
    // A RemoteCursor holds either a shape or a picture; the shape wins when it is set.
    if (cursor.shape) {
        displayView_->applyRemoteCursor(QCursor(*cursor.shape));
    } else {
        // The picture is drawn at the host's size in points, whatever its pixel count.
        QImage picture = cursor.image;
        // A picture 64 pixels wide for 32 points gets a ratio of 2. The inner limit keeps a width
        // of 0 points from dividing by zero, and the outer one keeps small pictures from being
        // enlarged. The ratio is set on a local copy, so the cached picture keeps its own.
        picture.setDevicePixelRatio(
            std::max(1.0, picture.width() / std::max(1.0, cursor.pointSize.width())));
        displayView_->applyRemoteCursor(QCursor(QPixmap::fromImage(picture),
                                                static_cast<int>(cursor.hotSpot.x()),
                                                static_cast<int>(cursor.hotSpot.y())));
    }
    // Reached only when a view has taken the cursor, so this does not record one that was dropped
    // for want of a view.
    appliedCursor_ = cursor;
}

// On a miss the present cursor stays and the host is asked for the picture. The cache is filled
// only after a decode has finished, so a reference that overtakes its definition's decode also
// ends up asking.
void StreamViewerController::applyCachedCursor(uint8_t cacheId) {
    if (const auto it = cursorCache_.find(cacheId); it != cursorCache_.end())
        applyCursor(it->second);
    else
        sendBinary(stream::buildCursorRequest(cacheId));
}

void StreamViewerController::handleCursorUpdate(std::span<const uint8_t> packet) {
    const std::optional<stream::CursorUpdate> update = stream::readCursorUpdate(packet);
    if (!update)
        return;
    switch (update->kind) {
        case stream::CursorUpdateKind::standardCursor:
            if (!acceptCursorSequence(update->sequence))
                return;
            // The sequence number has been recorded by now, so even an id without a shape makes
            // older updates stale.
            if (const auto shape = standardCursor(update->id))
                applyCursor({shape, {}, {}, {}});
            return;
        case stream::CursorUpdateKind::cachedCursorRef:
            if (!acceptCursorSequence(update->sequence))
                return;
            applyCachedCursor(update->id);
            return;
        case stream::CursorUpdateKind::legacyCachedCursorRef:
            // This kind is applied without an age check, in order of arrival.
            applyCachedCursor(update->id);
            return;
        case stream::CursorUpdateKind::cursorDefinition:
        case stream::CursorUpdateKind::legacyCursorDefinition: {
            const stream::CursorPicture& picture = *update->picture;
            // Written as a negated test so that a NaN size is refused too, since every comparison
            // with NaN is false. The sequence number is not checked here but after the decode.
            if (!(picture.width > 0 && picture.height > 0))
                return;
            // The legacy kind carries no sequence and reads as 0.
            decodeAndApplyCursorAsync({picture.png.begin(), picture.png.end()}, picture.hotX,
                                      picture.hotY, picture.width, picture.height, update->id,
                                      update->sequence);
            return;
        }
    }
}

// Decodes the PNG on the cursor queue and returns to the main queue to cache and show it, as the
// cursor state and the view are used there. hotX, hotY, ptW and ptH are in points, not pixels. A
// cacheId stores the result for later references; a seq of 0 skips the age check.
void StreamViewerController::decodeAndApplyCursorAsync(std::vector<uint8_t> png, float hotX,
                                                       float hotY, float ptW, float ptH,
                                                       std::optional<uint8_t> cacheId,
                                                       uint32_t seq) {
    // Noted now and compared after the decode, so that a picture from an earlier media generation
    // cannot show up in a later one.
    const uint64_t generation = activeMediaGeneration_;
    const WeakAlive weak = alive_;
    cursorDecodeQueue_.async(
        [this, weak, generation, png = std::move(png), hotX, hotY, ptW, ptH, cacheId, seq] {
            QImage image;
            // A picture that cannot be decoded changes neither the cache nor the cursor.
            if (!image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
                return;
            base::mainQueue().async([this, weak, generation, image = std::move(image), hotX, hotY,
                                     ptW, ptH, cacheId, seq] {
                // The weak handle is tested first because the other two tests read members, which
                // must not happen once the controller is gone.
                if (!weak.lock() || closed_ || activeMediaGeneration_ != generation)
                    return;
                // The picture's size as applyCursor draws it.
                const double scale = std::max(1.0, image.width() / std::max(1.0, double(ptW)));
                const QPointF hotSpot(hotSpotWithin(hotX, image.width() / scale),
                                      hotSpotWithin(hotY, image.height() / scale));
                const RemoteCursor cursor{std::nullopt, image, hotSpot, QSizeF(ptW, ptH)};
                // Stored before the age check: a definition that arrives too late to be shown can
                // still answer later references to its id.
                if (cacheId)
                    cursorCache_[*cacheId] = cursor;
                if (seq != 0 && !acceptCursorSequence(seq))
                    return;
                applyCursor(cursor);
            });
        });
}

// Publishes whether a credential is saved for this device. The lookup function and the slug are
// copied into the job, so the worker thread does not read the controller's members; the answer is
// published back on the main queue.
void StreamViewerController::refreshSavedCredential() {
    if (!env_.hasDeviceCredential) {
        publish(hasSavedDeviceCredential_, false);
        return;
    }
    // The keyring can keep a caller waiting: it is asked off the main thread.
    credentialQueue_.async([this, weak = WeakAlive(alive_), lookup = env_.hasDeviceCredential,
                            slug = device_.slug] {
        const bool saved = lookup(slug);
        base::mainQueue().async([this, weak, saved] {
            if (weak.lock())
                publish(hasSavedDeviceCredential_, saved);
        });
    });
}

// A lock packet proves that the host is reachable, so it counts as activity and clears the
// reconnecting flag. It also ends a pending unlock attempt, whatever the outcome, which lets
// sendRemoteUnlock run again.
void StreamViewerController::handleLockState(std::span<const uint8_t> packet) {
    const std::optional<stream::LockState> state = stream::readLockState(packet);
    if (!state)
        return;
    const bool locked = state->locked;
    publish(remoteHasSavedHostCred_, state->hasHostCredential);
    refreshSavedCredential();
    publish(remoteScreenLocked_, locked);
    publish(unlockInProgress_, false);
    lastHostActivityWall_ = now();
    hasEverConnectedInSession_ = true;
    publish(isAutoReconnecting_, false);

    if (!locked) {
        publish(unlockErrorMessage_, std::optional<QString>());
        // The session is not marked live here: that waits for handleFirstFrameRendered. The
        // pipeline is told to wait for a key frame before one is requested, and sendPing repeats
        // the request on its ticks until a picture shows.
        media_->pipeline.markWaitingForKeyFrame(std::nullopt);
        sendBinary(stream::buildKeyFrameRequest());
        return;
    }
    // Not connected but locked is a state of its own: sendPing applies neither of its time limits
    // while remoteScreenLocked_ is set.
    publish(isConnected_, false);
    setConnectionState(
        L10n::pick(QStringLiteral("Screen Locked"), QStringLiteral("远程 Mac 已锁屏")));
    const QString& name = device_.name;
    switch (state->status) {
        case stream::UnlockStatus::wrongPassword:
            publish(unlockErrorMessage_,
                    std::optional<QString>(L10n::pick(
                        QStringLiteral(
                            "Unlock failed — check your macOS login password and try again."),
                        QStringLiteral("解锁失败，请检查开机密码是否正确后重试。"))));
            return;
        case stream::UnlockStatus::localVncUnavailable:
            publish(
                unlockErrorMessage_,
                std::optional<QString>(L10n::pick(
                    QStringLiteral("Apple Screen Sharing (Port 5900) is disabled on ") + name +
                        QStringLiteral(". Enable it in System Settings → Sharing to support "
                                       "remote unlock."),
                    name + QStringLiteral(" 未开启系统「屏幕共享 (5900)」，无法自动解锁锁屏。"))));
            return;
        case stream::UnlockStatus::keystrokesBlocked:
            publish(
                unlockErrorMessage_,
                std::optional<QString>(L10n::pick(
                    QStringLiteral("Password was verified by macOS, but unlock keystrokes were "
                                   "blocked. Ensure Accessibility permission is enabled for "
                                   "Quorix on ") +
                        name +
                        QStringLiteral(", or click \"Open Apple Screen Sharing (VNC)\" below."),
                    QStringLiteral("密码已通过 macOS 验证，但锁屏输入未生效。请确认 ") + name +
                        QStringLiteral(" 已给 Quorix "
                                       "开启「辅助功能」权限，或点击下方「改用系统屏幕共享」。"))));
            return;
        // Other statuses leave the present unlock message as it is.
        default:
            return;
    }
}

// The selected id and the list are optional on their own, so a packet may change one and leave the
// other.
void StreamViewerController::handleDisplayList(std::span<const uint8_t> packet) {
    const std::optional<stream::DisplayListUpdate> update = stream::readDisplayList(packet);
    if (!update)
        return;
    if (update->selectedId)
        publish(selectedRemoteDisplayID_, *update->selectedId);
    if (update->displays)
        publish(remoteDisplays_, *update->displays);
}

// Fields missing from a report leave their earlier readings in place.
void StreamViewerController::handleHostDiagnostics(std::span<const uint8_t> packet) {
    const std::optional<stream::HostDiagnosticsReport> report = stream::readHostDiagnostics(packet);
    if (!report)
        return;
    // A report can only switch batching on; a false or missing value does not switch it off.
    if (report->udpBatch.value_or(false) && udpReceiver_)
        udpReceiver_->setHostSupportsUdpBatch(true);
    if (report->encMs)
        perfStats_.setHostEncodeMs(*report->encMs);
    if (report->p99Ms)
        perfStats_.setHostP99IntervalMs(*report->p99Ms);
    if (report->vtDrop)
        perfStats_.setHostVtDropped(static_cast<int>(*report->vtDrop));
    if (report->codec) {
        // Missing flags read as 4:2:0 and as hardware, so a report with only the codec HEVC shows
        // "HEVC 4:2:0 HW".
        const QString chroma =
            report->is444.value_or(false) ? QStringLiteral("4:4:4") : QStringLiteral("4:2:0");
        const QString coder =
            report->isHW.value_or(true) ? QStringLiteral("HW") : QStringLiteral("SW");
        perfStats_.setHostCodecDetail(*report->codec + ' ' + chroma + ' ' + coder);
    }
}

// Empty host text is ignored, so it does not clear the local clipboard.
void StreamViewerController::handleHostClipboard(std::span<const uint8_t> packet) {
    const std::optional<QString> text = stream::readHostClipboard(packet);
    if (!text || text->isEmpty() || !env_.clipboard)
        return;
    if (env_.clipboard->text() != *text)
        env_.clipboard->setText(*text);
    // The host's own text is not sent back to it.
    lastSyncedClipboardChangeCount_ = env_.clipboard->changeCount();
}

// The new state is published before the host has answered; a later virtualDisplayState packet
// replaces it with what the host reports.
void StreamViewerController::sendVirtualDisplayChange(bool enabled,
                                                      model::VirtualDisplayPreset preset) {
    publish(remoteVirtualDisplayEnabled_, enabled);
    publish(remoteVirtualDisplayPreset_, preset);
    sendBinary(stream::buildVirtualDisplayChange({enabled, preset}));
}

void StreamViewerController::sendAdaptiveVirtualDisplayToMatchWindow() {
    if (!displayView_)
        return;
    // The window's own pixel ratio decides, then the primary screen's, and without either it stays
    // true. From 1.5 on counts as high density: 1.25 does not, 2 does.
    bool hiDpi = true;
    if (QQuickWindow* window = displayView_->window())
        hiDpi = window->devicePixelRatio() >= 1.5;
    else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
             QGuiApplication::primaryScreen())
        hiDpi = QGuiApplication::primaryScreen()->devicePixelRatio() >= 1.5;
    publish(remoteVirtualDisplayEnabled_, true);
    sendBinary(stream::buildMatchWindow(
        matchWindowRequest(displayView_->width(), displayView_->height(), hiDpi, targetFps_)));
}

// A string that names no preset sends nothing and changes no state.
void StreamViewerController::sendVirtualDisplayChange(bool enabled, const QString& presetRawValue) {
    if (const std::optional<model::VirtualDisplayPreset> preset =
            model::virtualDisplayPresetFromRawValue(presetRawValue))
        sendVirtualDisplayChange(enabled, *preset);
}

// The choice is stored at once, so cycleNextRemoteDisplay can step on from it without waiting for
// the host's list.
void StreamViewerController::sendSelectRemoteDisplay(quint32 id) {
    publish(selectedRemoteDisplayID_, id);
    sendBinary(stream::buildSelectDisplay(id));
}

void StreamViewerController::cycleNextRemoteDisplay() {
    std::vector<uint32_t> ids;
    for (const stream::RemoteDisplayInfo& display : remoteDisplays_)
        ids.push_back(display.id);
    if (const std::optional<uint32_t> next = nextRemoteDisplay(ids, selectedRemoteDisplayID_))
        sendSelectRemoteDisplay(*next);
}

// The flag stops a second request while one is pending, and handleLockState lowers it when the
// host reports. A password passed in wins; otherwise a saved one is looked up only if the host
// holds none. If that finds nothing, the request still goes out empty.
void StreamViewerController::sendRemoteUnlock(const QString& password) {
    if (unlockInProgress_)
        return;
    publish(unlockInProgress_, true);
    publish(unlockErrorMessage_, std::optional<QString>());
    // An empty password asks the host to use the one it saved itself. A host that holds one
    // gets that bare request even when this viewer saved a password too: the request may
    // travel on a plain WebSocket, and the host's own needs no password on the wire.
    QString toSend = password;
    if (toSend.isEmpty() && !remoteHasSavedHostCred_ && env_.loadDeviceCredential) {
        if (const std::optional<model::DeviceCredential> credential =
                env_.loadDeviceCredential(device_.slug))
            toSend = credential->password;
    }
    sendBinary(stream::buildUnlockRequest(toSend));
}

void StreamViewerController::toggleAudioMute() {
    // Flipped first, because both the local player and sendAudioToggle work from the new value.
    publish(audioMuted_, !audioMuted_);
    media_->setAudioMuted(audioMuted_);
    sendAudioToggle();
}

void StreamViewerController::toggleMic() {
    if (micEnabled_) {
        micCapture_.stop();
        publish(micEnabled_, false);
        return;
    }
    const WeakAlive weak = alive_;
    env_.requestMicrophoneAccess([this, weak](bool granted) {
        // The access callback may come later and on another thread, so the answer is handled on
        // the main queue, where the session may have closed meanwhile.
        base::mainQueue().async([this, weak, granted] {
            if (!weak.lock() || !granted || closed_)
                return;
            // Raised before the capture starts, since the job that sends each packet drops it
            // while this flag is down.
            publish(micEnabled_, true);
            // The packet writer reads the session's state, so every packet is handed to the
            // main thread first.
            micCapture_.start([this, weak](std::span<const uint8_t> opus) {
                // Built inside the callback, so the queued job owns its bytes and does not depend
                // on the span after the callback returns.
                std::vector<uint8_t> packet = stream::buildMicPacket(opus);
                base::mainQueue().async([this, weak, packet = std::move(packet)] {
                    // Packets still queued when the microphone is switched off are dropped here.
                    if (weak.lock() && micEnabled_)
                        sendBinary(packet);
                });
            });
        });
    });
}

void StreamViewerController::sendLocalClipboard(bool force) {
    if (!env_.clipboard)
        return;
    // Read before the text: if the clipboard changes in between, the older count is stored and the
    // next call still sees a change.
    const int64_t changeCount = env_.clipboard->changeCount();
    // force skips only this comparison; empty text is not sent either way.
    if (!force && changeCount == lastSyncedClipboardChangeCount_)
        return;
    const std::optional<QString> text = env_.clipboard->text();
    if (!text || text->isEmpty())
        return;
    lastSyncedClipboardChangeCount_ = changeCount;
    sendBinary(stream::buildClientClipboard(*text));
}

void StreamViewerController::handleDroppedLocalFiles(const QList<QUrl>& urls) {
    if (urls.isEmpty() || !fileTransferSession_)
        return;
    fileTransferSession_->enqueueUploads(urls, QString());
    fileDropState_.showToastUntilActivity();
}

}  // namespace viewer
