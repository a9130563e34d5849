/*
 * Lets engine tests run without a screen, an encoder or a network. The capture fake keeps one flag
 * for the stream and one for the encoder, which start, stop and setRunning change, and answers the
 * engine's questions from them; the other fakes mostly write calls down. Engine calls may come
 * from another thread than the test's reads, so shared state sits behind a mutex or an atomic, and
 * the getters return copies. Callbacks given to the fakes run on the caller's thread with the lock
 * released, so they may call back into the same fake.
 */
#pragma once

// Stand-ins for what the engine drives (capture, the per-viewer services, the lock state), each
// recording what it was asked, and a subscriber that records what it was sent.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/DatagramServerControl.h"
#include "host/HostEngineServices.h"
#include "host/HostStreamEngineInterface.h"
#include "platform/SessionLockState.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"

namespace host::test {

// The log holds starts, stops, acks, notes and codec changes as text in the order they came.
// Rates, frame rates and key frame requests are kept apart, so their order relative to the log is
// lost.
class FakeCapturePipeline final : public CapturePipeline {
public:
    struct Rates {
        int bitrateKbps = 0;
        int baseLayerFps = 0;
        // Empty when the caller gave no expected rate, which compares unequal to any number, 0
        // included.
        std::optional<int> expectedFps;
        bool operator==(const Rates&) const = default;
    };

    void startCapture() override {
        std::lock_guard guard(mutex_);
        // Counted before the outcome is decided, so a start that is told to fail still shows in
        // starts() and in the log, while both flags stay as they were.
        ++starts_;
        log_.push_back("start");
        if (startsSucceed_)
            stream_ = encoder_ = true;
    }
    void stopCapture() override {
        std::lock_guard guard(mutex_);
        ++stops_;
        log_.push_back("stop");
        stream_ = encoder_ = false;
    }
    bool hasStream() const override {
        // The hook runs before the lock is taken, so a state it sets, for instance through
        // setRunning(false), is already the one this answer reports.
        asked();
        std::lock_guard guard(mutex_);
        return stream_;
    }
    bool hasEncoder() const override {
        asked();
        std::lock_guard guard(mutex_);
        return encoder_;
    }
    // Runs at each question about the stream or the encoder, before the answer.
    void onAsked(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        onAsked_ = std::move(hook);
    }
    void requestKeyFrame() override { ++keyFrames_; }
    void updateEncoderRates(int bitrateKbps, int baseLayerFps,
                            std::optional<int> expectedFps) override {
        std::lock_guard guard(mutex_);
        rates_.push_back({bitrateKbps, baseLayerFps, expectedFps});
    }
    void setBaseLayerFrameRate(int fps) override {
        std::lock_guard guard(mutex_);
        baseLayerFps_.push_back(fps);
    }
    // The two switches are ignored; success means only that a stream is running.
    bool reconfigureCapture(int fps, bool, bool) override {
        std::lock_guard guard(mutex_);
        reconfigured_.push_back(fps);
        return stream_;
    }
    std::optional<DisplayRect> boundsOfDisplay(uint32_t displayId) override {
        std::lock_guard guard(mutex_);
        auto it = bounds_.find(displayId);
        if (it == bounds_.end())
            return std::nullopt;
        return it->second;
    }
    void noteVideoAck(uint32_t ptsMs, int rttMs) override {
        record("videoAck " + std::to_string(ptsMs) + " " + std::to_string(rttMs));
    }
    void noteKeyFrameRequest() override { record("keyFrameRequest"); }
    void noteScrollEvent() override { record("scroll"); }
    bool changeCodec(bool useHEVC, bool use444, std::function<void()> then) override {
        bool change;
        {
            std::lock_guard guard(mutex_);
            // A change needs a running encoder and a choice that differs from the last one taken.
            // The first state is H.264 without 4:4:4, so asking for exactly that at the start
            // returns false and does not call `then`.
            change = encoder_ && (useHEVC != codecHevc_ || use444 != codec444_);
            if (change) {
                codecHevc_ = useHEVC;
                codec444_ = use444;
            }
        }
        if (!change)
            return false;
        record(std::string("changeCodec ") + (useHEVC ? "hevc" : "h264") + (use444 ? " 444" : ""));
        // Runs before changeCodec returns and outside the lock; the log already holds the change
        // if `then` reads it.
        then();
        return true;
    }

    void setRunning(bool running) {
        std::lock_guard guard(mutex_);
        stream_ = encoder_ = running;
    }
    void setStartsSucceed(bool succeed) {
        std::lock_guard guard(mutex_);
        startsSucceed_ = succeed;
    }
    void setBounds(uint32_t displayId, DisplayRect rect) {
        std::lock_guard guard(mutex_);
        bounds_[displayId] = rect;
    }
    int starts() const {
        std::lock_guard guard(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard guard(mutex_);
        return stops_;
    }
    int keyFrames() const { return keyFrames_; }
    std::vector<std::string> log() const {
        std::lock_guard guard(mutex_);
        return log_;
    }
    std::vector<Rates> rates() const {
        std::lock_guard guard(mutex_);
        return rates_;
    }
    std::vector<int> baseLayerFps() const {
        std::lock_guard guard(mutex_);
        return baseLayerFps_;
    }
    std::vector<int> reconfigured() const {
        std::lock_guard guard(mutex_);
        return reconfigured_;
    }

private:
    void asked() const {
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex_);
            // Copied under the lock and called without it: the mutex is not recursive, so a hook
            // that called setRunning or log() while it was held would deadlock.
            hook = onAsked_;
        }
        if (hook)
            hook();
    }
    void record(std::string call) {
        std::lock_guard guard(mutex_);
        log_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::function<void()> onAsked_;
    bool stream_ = false;
    bool encoder_ = false;
    bool startsSucceed_ = true;
    bool codecHevc_ = false;
    bool codec444_ = false;
    int starts_ = 0;
    int stops_ = 0;
    // Atomic because requestKeyFrame and keyFrames do without the mutex.
    std::atomic<int> keyFrames_{0};
    std::vector<std::string> log_;
    std::vector<Rates> rates_;
    std::vector<int> baseLayerFps_;
    std::vector<int> reconfigured_;
    std::map<uint32_t, DisplayRect> bounds_;
};

class FakeViewerServices final : public ViewerServices {
public:
    void resetCursorCache() override { add("resetCursorCache"); }
    void startCursorPoll() override { add("startCursorPoll"); }
    void stopCursorPoll() override { add("stopCursorPoll"); }
    void releaseAllInputs() override { add("releaseAllInputs"); }
    void stopMicSink() override { add("stopMicSink"); }

    std::vector<std::string> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        calls_.clear();
    }

private:
    void add(std::string call) {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeSessionLockState final : public platform::SessionLockState {
public:
    bool isScreenLocked() override { return locked.load(); }
    // Set directly by a test and seen by the engine at its next question; the questions are not
    // recorded.
    std::atomic<bool> locked{false};
};

// What one subscriber was sent, in order.
class RecordingSubscriber {
public:
    HostStreamEngineInterface::SendFn send() {
        // The function keeps a bare pointer to this subscriber, which must therefore outlive
        // whatever holds the function.
        return [this](std::span<const uint8_t> packet) {
            std::lock_guard guard(mutex_);
            // Copied because the span only borrows the sender's bytes.
            packets_.emplace_back(packet.begin(), packet.end());
        };
    }
    std::vector<std::vector<uint8_t>> packets() const {
        std::lock_guard guard(mutex_);
        return packets_;
    }
    // The type bytes of what arrived.
    std::vector<int> types() const {
        std::lock_guard guard(mutex_);
        std::vector<int> types;
        // An empty packet is listed as -1, which no type byte (0 to 255) can equal.
        for (const auto& packet : packets_)
            types.push_back(packet.empty() ? -1 : packet[0]);
        return types;
    }
    // The packets of one type, in order.
    std::vector<std::vector<uint8_t>> ofType(stream::StreamPacketType type) const {
        std::lock_guard guard(mutex_);
        std::vector<std::vector<uint8_t>> found;
        for (const auto& packet : packets_) {
            if (!packet.empty() && packet[0] == static_cast<uint8_t>(type))
                found.push_back(packet);
        }
        return found;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        packets_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> packets_;
};

// The datagram server as the engine sees it: records pacing and punch requests, reports no
// statistics, and answers every punch request at once with `punchReply`.
class FakeDatagramServer final : public DatagramServerControl {
public:
    void setPacing(int bitrateKbps, int fps, bool isLan) override {
        std::lock_guard guard(mutex);
        calls.push_back({bitrateKbps, fps, isLan ? 1 : 0});
    }
    DatagramDiagSnapshot consumeDiagSnapshot() override { return {}; }
    void punch(const stream::PunchRequest& request,
               std::function<void(const stream::PunchReply& reply)> completion) override {
        stream::PunchReply reply;
        {
            std::lock_guard guard(mutex);
            punches.push_back(request);
            reply = punchReply;
        }
        // The reply carries the id of its own request, whatever id `punchReply` was given.
        reply.sessionId = request.sessionId;
        completion(reply);
    }

    // Public, and the members below are guarded by it: a test takes it before reading or setting
    // them while the engine runs.
    std::mutex mutex;
    std::vector<std::vector<int>> calls;  // bit rate, frame rate, LAN (1) or not (0)
    std::vector<stream::PunchRequest> punches;
    stream::PunchReply punchReply;
};

}  // namespace host::test
