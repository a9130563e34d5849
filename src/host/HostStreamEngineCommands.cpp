// The viewers' commands: every stream packet of types 16 to 38 that a transport hands over.
// Fields are parsed on the caller's thread; the work then runs where it belongs: input on the
// injector's queue, the cursor on its own, the clipboard and the application core's callbacks
// on the main thread, encoder changes on the capture queue.

#include <algorithm>

#include "base/MainQueue.h"
#include "host/CursorChannel.h"
#include "host/HostClipboard.h"
#include "host/HostStreamEngine.h"
#include "host/InputInjector.h"
#include "host/RemoteUnlock.h"
#include "host/ViewerMicSink.h"
#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromViewer.h"

namespace host {

namespace {

// The most endpoints of one punch request that reach the datagram server.
constexpr std::size_t kMaxPunchEndpoints = 16;

// QString holds UTF-16, and size() counts its code units, so a character outside the basic plane
// counts as two. The result is a copy and may outlive the QString.
std::u16string utf16Of(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

}  // namespace

// Stored without a lock, and the command handlers read it without one on the transport and main
// threads; replacing the services while commands arrive would be a data race.
void HostStreamEngine::setCommandServices(CommandServices services) {
    commands_ = std::move(services);
}

// The first byte selects the command. A packet that its reader cannot parse, or whose type is not
// handled here, is dropped without a reply. The span is only borrowed for the call, so work that
// runs later carries its own copy of the parsed fields.
void HostStreamEngine::handleClientCommand(std::span<const uint8_t> packet,
                                           const QString& remotePublicIP, SendFn reply) {
    if (packet.empty())
        return;
    InputInjector* const input = commands_.input;
    CursorChannel* const cursor = commands_.cursor;
    switch (static_cast<stream::StreamPacketType>(packet[0])) {
        case stream::StreamPacketType::pointerMove:
            if (const auto move = stream::readPointerMove(packet); move && input) {
                input->pointerMove(*move);
                // Asked for after the event has been handed to the injector, as the move can bring
                // the pointer over something with another cursor shape.
                if (cursor)
                    cursor->scheduleFastCursorProbe();
            }
            return;
        case stream::StreamPacketType::mouseButton:
            if (const auto button = stream::readMouseButton(packet); button && input) {
                input->mouseButton(*button);
                if (cursor)
                    cursor->scheduleFastCursorProbe();
            }
            return;
        case stream::StreamPacketType::scrollWheel:
            if (const auto scroll = stream::readScrollWheel(packet)) {
                // Capture is told of scrolling even when there is no injector to carry it out.
                capture_.noteScrollEvent();
                if (input)
                    input->scroll(*scroll);
            }
            return;
        case stream::StreamPacketType::keyEvent:
            if (const auto key = stream::readKeyEvent(packet)) {
                if (input)
                    input->key(*key);
                // A copy or cut the viewer typed reaches it soon instead of at the next poll.
                if (key->down && commands_.clipboard &&
                    platform::isCopyOrCutShortcut(key->keyCode, key->flags)) {
                    commands_.clipboard->scheduleFastClipboardProbe();
                }
            }
            return;
        case stream::StreamPacketType::qualityCoarse:
            // This older, coarser form counts in Mbit/s, while updateQuality() takes kbit/s and
            // clamps: 50 becomes 50000 and ends as 40000, and 0 ends as 500.
            if (const auto quality = stream::readQualityCoarse(packet))
                updateQuality(quality->bitrateMbps * 1000, quality->fps, quality->scalePercent);
            return;
        case stream::StreamPacketType::keyFrameRequest:
            // Noted apart from the request itself, which joins and codec changes make as well.
            capture_.noteKeyFrameRequest();
            requestKeyFrame();
            return;
        case stream::StreamPacketType::ping:
            if (const auto ping = stream::readPing(packet)) {
                stream::HostDiagnostics diagnostics;
                {
                    std::lock_guard guard(lock_);
                    diagnostics = diagnostics_;
                }
                // The viewer's stamp goes back as it came, so the viewer can measure the round
                // trip on its own clock. The clamps keep the narrowing casts from wrapping: 300
                // fps is sent as 255 instead of 44, and 70000 kbit/s as 65535 instead of 4464.
                reply(stream::buildPong(
                    ping->stamp, static_cast<uint8_t>(std::clamp(diagnostics.fps, 0, 255)),
                    static_cast<uint16_t>(std::clamp(diagnostics.kbps, 0, 65535))));
            }
            return;
        case stream::StreamPacketType::clientClipboard:
            if (const auto text = stream::readClientClipboard(packet);
                text && commands_.clipboard) {
                // The clipboard is changed on the main thread, perhaps after this call has
                // returned, so the text is copied in and the engine is checked for being alive
                // first.
                base::mainQueue().async([this, alive = std::weak_ptr(alive_), text = *text] {
                    if (!alive.expired())
                        commands_.clipboard->applyViewerClipboardOnMain(text);
                });
            }
            return;
        case stream::StreamPacketType::audioToggle:
            if (const auto toggle = stream::readAudioToggle(packet))
                handleAudioToggle(toggle->enabled);
            return;
        case stream::StreamPacketType::textInput:
            if (const auto text = stream::readTextInput(packet); text && !text->isEmpty() && input)
                input->text(utf16Of(*text));
            return;
        case stream::StreamPacketType::micPacket:
            if (const auto mic = stream::readMicPacket(packet); mic && commands_.mic)
                commands_.mic->enqueue(mic->opus);
            return;
        case stream::StreamPacketType::qualitySettings:
            if (const auto quality = stream::readQualitySettings(packet))
                updateQuality(quality->bitrateKbps, quality->fps, quality->scalePercent);
            return;
        case stream::StreamPacketType::virtualDisplayChange:
            if (const auto change = stream::readVirtualDisplayChange(packet)) {
                {
                    std::lock_guard guard(lock_);
                    // Back to 0, the value before any choice, so that a display picked earlier
                    // does not outlast the change. It is done before the callback is queued, so
                    // the callback already finds it cleared.
                    selectedDisplayID_ = 0;
                }
                base::mainQueue().async([this, alive = std::weak_ptr(alive_), change = *change] {
                    if (!alive.expired() && commands_.onRemoteVirtualDisplayChange)
                        commands_.onRemoteVirtualDisplayChange(change.enabled, change.preset);
                });
            }
            return;
        case stream::StreamPacketType::unlockRequest:
            // The request is not const, so that the password can be moved on instead of leaving a
            // second copy here. The reply function goes along for the answer.
            if (auto request = stream::readUnlockRequest(packet); request && commands_.unlock)
                commands_.unlock->request(std::move(request->password), reply);
            return;
        case stream::StreamPacketType::selectDisplay:
            if (const auto select = stream::readSelectDisplay(packet))
                selectDisplay(select->displayId);
            return;
        case stream::StreamPacketType::videoAck:
            if (const auto ack = stream::readVideoAck(packet))
                capture_.noteVideoAck(ack->ptsMs, ack->rttMs);
            return;
        case stream::StreamPacketType::punchRequest:
            handlePunchRequest(packet, remotePublicIP, reply);
            return;
        case stream::StreamPacketType::clientCapabilities:
            if (const auto capabilities = stream::readClientCapabilities(packet))
                handleClientCapabilities(capabilities->bits, reply);
            return;
        case stream::StreamPacketType::relativeMove:
            if (const auto move = stream::readRelativeMove(packet); move && input)
                input->relativeMove(*move);
            return;
        case stream::StreamPacketType::gesture:
            if (const auto gesture = stream::readGesture(packet); gesture && input)
                input->gesture(*gesture);
            return;
        case stream::StreamPacketType::cursorRequest:
            // The definition goes through reply to the viewer that asked, not to all of them.
            if (const auto request = stream::readCursorRequest(packet); request && cursor)
                cursor->resendCachedCursorDefinition(request->cacheId, reply);
            return;
        case stream::StreamPacketType::releaseAllInputs:
            if (input)
                input->releaseAllInputs();
            return;
        case stream::StreamPacketType::matchWindow:
            if (const auto match = stream::readMatchWindow(packet)) {
                {
                    // An earlier display choice is dropped here too, before the main-thread
                    // callback runs.
                    std::lock_guard guard(lock_);
                    selectedDisplayID_ = 0;
                }
                // A viewer's screen rate is brought into 60 to 120 Hz: 144 becomes 120, while 30,
                // or 0 from a viewer that names none, becomes 60.
                const double refresh = std::clamp<double>(match->refreshHz, 60, 120);
                base::mainQueue().async(
                    [this, alive = std::weak_ptr(alive_), match = *match, refresh] {
                        if (!alive.expired() && commands_.onRemoteAdaptiveVirtualDisplay) {
                            commands_.onRemoteAdaptiveVirtualDisplay(match.width, match.height,
                                                                     match.hiDpi, refresh);
                        }
                    });
            }
            return;
        default:
            return;
    }
}

// Comparing and storing under one lock makes a repeated toggle do nothing. Without a stream the
// new value is only stored; with one, the running capture is reconfigured on the lifecycle chain,
// in order with starts and stops.
void HostStreamEngine::handleAudioToggle(bool enabled) {
    // Asked before lock_ is taken, because the pipeline uses locks of its own.
    const bool streaming = capture_.hasStream();
    {
        std::lock_guard guard(lock_);
        if (audioEnabled_ == enabled)
            return;
        audioEnabled_ = enabled;
    }
    if (streaming)
        enqueueLifecycle([this] { applyLiveStreamConfigUpdate(); });
}

// Completes the viewer's list of endpoints and passes it to the datagram server, whose answer goes
// back through reply. Without a datagram server, or with a packet that cannot be parsed, the
// viewer gets no answer from here.
void HostStreamEngine::handlePunchRequest(std::span<const uint8_t> packet,
                                          const QString& remotePublicIP, const SendFn& reply) {
    std::optional<stream::PunchRequest> request = stream::readPunchRequest(packet);
    if (!request || !datagramServer_)
        return;
    // Remembered before the empty field is filled in. Comparing with the filled field instead
    // would find the two equal, and the address the host saw would not be added to the endpoints.
    const QString askedIp = request->ip;
    if (request->ip.isEmpty())
        request->ip = remotePublicIP;
    // The address the request came from reaches the viewer too, unless it named that itself;
    // first, since it is the one the host saw, and a full list would otherwise leave it out.
    if (!remotePublicIP.isEmpty() && remotePublicIP != askedIp && request->port1 != 0)
        request->endpoints.insert(request->endpoints.begin(), {remotePublicIP, request->port1});
    // Each endpoint once and no more than the server sprays: a request must not turn the host
    // into a sender towards any list of addresses.
    std::vector<stream::PunchEndpoint> endpoints;
    // Keeps the first 16 distinct endpoints in their order. Repeats do not use up places: 17
    // entries with one repeated still yield all 16 different ones. With so short a list, a linear
    // search is enough.
    for (const stream::PunchEndpoint& endpoint : request->endpoints) {
        if (endpoints.size() == kMaxPunchEndpoints)
            break;
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
            endpoints.push_back(endpoint);
    }
    request->endpoints = std::move(endpoints);
    // The lambda holds its own copy of reply, because the parameter is only a reference and the
    // answer may come after this method has returned.
    datagramServer_->punch(*request, [reply](const stream::PunchReply& answer) {
        reply(stream::buildPunchReply(answer));
    });
}

// Stores what the viewer can decode, answers with the current diagnostics, and then has the
// pipeline change the codec to suit.
void HostStreamEngine::handleClientCapabilities(uint8_t bits, const SendFn& reply) {
    const stream::ClientSupport support = stream::clientSupportFromBits(bits);
    {
        std::lock_guard guard(lock_);
        clientSupport_ = support;
    }
    // Sent before the codec change is asked for, and after the block above has released lock_,
    // which building the packet takes again.
    reply(buildHostDiagnosticsPacket());
    if (support.cursorCache || support.cursorV3) {
        if (commands_.cursor)
            commands_.cursor->resetCursorCacheAsync(true);
    }
    // The 4:4:4 format is asked for only together with HEVC: a viewer that reports hevc444 without
    // hevc gets false for both. The callback queues the capture update, which reads the codec
    // format from diagnostics_ when it runs, and requests a key frame so that the viewer has a
    // picture to start decoding from.
    capture_.changeCodec(support.hevc, support.hevc && support.hevc444, [this] {
        enqueueLifecycle([this] { applyLiveStreamConfigUpdate(); });
        requestKeyFrame();
    });
}

}  // namespace host
