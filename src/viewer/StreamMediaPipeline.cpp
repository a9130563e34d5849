/*
 * Sorts a host's packets on the caller's thread and decodes the video on one serial media queue.
 * Sound goes straight to the player, while parameter sets and frames are copied into a pending
 * list, with one queued step per entry. That step takes the oldest entry and either builds a
 * decoder from its parameter sets or acknowledges, decodes and delivers its frame. Generation and
 * TCP admission are checked on arrival and again in the step, since both can change while a packet
 * waits. Decoder state belongs to the media queue; genLock_ guards admission and the mute flag,
 * pendingLock_ the list and its counters.
 */
#include "viewer/StreamMediaPipeline.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/FrameStages.h"
#include "stream/OpusAudioPlayer.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"

namespace viewer {

namespace {

using namespace std::chrono_literals;

// Least time between two acknowledgements, so at most about 40 a second whatever the frame rate.
constexpr auto kTcpAckInterval = 25ms;
constexpr auto kMetricsInterval = 500ms;
// A viewer that cannot decode in time drops frames rather than fall further behind: no more
// than this many video frames wait for the media queue.
constexpr int kMaxQueuedVideoSteps = 3;
// Spaces out the requests made after a dropped backlog; those made after a failed decode do not
// use it.
constexpr auto kBacklogKeyFrameRequestInterval = 1s;
// While frames come without parameter sets, the host is asked for a key frame this often.
constexpr auto kParameterSetsRequestInterval = 500ms;
// The label the interface shows for the path that decodes and draws the video.
const QString kRendererLabel = QStringLiteral("OpenGL");

// A packet's span may end with the call that brought it, so whatever outlives that call needs its
// own bytes.
std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// The flag can only fall from true to false, so one flag passed through several calls tells at the
// end whether any set was empty.
std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes, bool& allPresent) {
    allPresent = allPresent && !bytes.empty();
    return copyOf(bytes);
}

}  // namespace

StreamMediaPipeline::StreamMediaPipeline(stream::OpusAudioPlayer& audioPlayer,
                                         VideoPictureSink* sink, base::Clock& clock)
    : audioPlayer_(audioPlayer),
      sink_(sink),
      clock_(clock),
      queue_(QStringLiteral("com.quorix.client.media"), clock) {}

// The order matters: once alive_ is gone no queued step can start, and the sync then waits for a
// step that had already passed its check and still uses the members.
StreamMediaPipeline::~StreamMediaPipeline() {
    alive_.reset();
    // Waits out a step that is running now; the queued ones find the pipeline gone.
    queue_.sync([] {});
}

// The media queue reads callbacks_ without a lock, so they are replaced there. Because sync waits,
// capturing the local argument by reference is sound.
void StreamMediaPipeline::setCallbacks(Callbacks callbacks) {
    queue_.sync([&] { callbacks_ = std::move(callbacks); });
}

std::function<void(int fps)> StreamMediaPipeline::onRenderFps() {
    return queue_.sync([this] { return callbacks_.onRenderFps; });
}

void StreamMediaPipeline::waitUntilIdle() {
    queue_.sync([] {});
}

void StreamMediaPipeline::onMediaQueue(std::function<void()> step) {
    queue_.async([alive = std::weak_ptr<int>(alive_), step = std::move(step)] {
        if (const auto living = alive.lock())
            step();
    });
}

// Call with genLock_ held. The count starts at 1 and wraps from the largest value back to 1, so 0
// is never an active generation.
uint64_t StreamMediaPipeline::advanceGeneration() {
    activeGeneration_ =
        activeGeneration_ == std::numeric_limits<uint64_t>::max() ? 1 : activeGeneration_ + 1;
    return activeGeneration_;
}

// A packet without a generation is admitted on either path. Otherwise, after an upgrade from
// generation 1 to 2, a datagram with 2 passes, a TCP packet with 2 is refused, and anything still
// carrying 1 is refused.
bool StreamMediaPipeline::admits(bool isUdp, std::optional<uint64_t> generation) const {
    if (!generation)
        return true;
    std::lock_guard lock(genLock_);
    return *generation == activeGeneration_ && (isUdp || acceptingTcp_);
}

// The generation changes at once, the decoder state later on the media queue. Packets that carry
// the returned value are queued behind that step and so meet the cleared state; older ones still
// pending fail admits when their turn comes.
uint64_t StreamMediaPipeline::resetForReconnect() {
    uint64_t generation;
    {
        std::lock_guard lock(genLock_);
        generation = advanceGeneration();
        acceptingTcp_ = true;
    }
    onMediaQueue([this] {
        decoder_.reset();
        formatDesc_.reset();
        keyFrameBeforeParameterSets_.reset();
        lastParameterSetsRequest_.reset();
        waitingForKeyFrame_ = true;
        deliveredLive_ = false;
        layoutFailureReported_ = false;
        lastAckWall_.reset();
        // Zero stands for no sample yet, so the next decode time starts the average afresh.
        emaDecodeMs_ = 0;
        if (sink_)
            sink_->reset();
    });
    return generation;
}

// Unlike a reset, this keeps the decoder and its format, so datagram frames can be decoded without
// new parameter sets. TCP frames still queued are now dropped, which breaks the reference chain,
// hence the wait for a key frame.
uint64_t StreamMediaPipeline::beginUdpUpgrade() {
    uint64_t generation;
    {
        std::lock_guard lock(genLock_);
        acceptingTcp_ = false;
        generation = advanceGeneration();
    }
    onMediaQueue([this] { waitingForKeyFrame_ = true; });
    return generation;
}

void StreamMediaPipeline::stopAdmitting() {
    std::lock_guard lock(genLock_);
    acceptingTcp_ = false;
    advanceGeneration();
}

// The generation is tested twice: here to avoid a useless step, and on the media queue because it
// may have advanced in between.
void StreamMediaPipeline::markWaitingForKeyFrame(std::optional<uint64_t> generation) {
    const auto current = [this, generation] {
        std::lock_guard lock(genLock_);
        return !generation || *generation == activeGeneration_;
    };
    if (!current())
        return;
    onMediaQueue([this, current] {
        if (current())
            waitingForKeyFrame_ = true;
    });
}

bool StreamMediaPipeline::isCurrentGeneration(uint64_t generation) const {
    std::lock_guard lock(genLock_);
    return generation == activeGeneration_;
}

bool StreamMediaPipeline::acceptsStreamSocket(uint64_t generation) const {
    return admits(false, generation);
}

void StreamMediaPipeline::setAudioMutedFlag(bool muted) {
    std::lock_guard lock(genLock_);
    audioMutedFlag_ = muted;
}

bool StreamMediaPipeline::audioMutedFlag() const {
    std::lock_guard lock(genLock_);
    return audioMutedFlag_;
}

// A refused or empty packet also returns true, whatever its type, so the caller does not go on to
// handle a stale one.
bool StreamMediaPipeline::tryHandleMediaPacket(std::span<const uint8_t> packet, bool isUdp,
                                               std::optional<uint64_t> generation) {
    if (!admits(isUdp, generation) || packet.empty())
        return true;
    using stream::StreamPacketType;
    switch (static_cast<StreamPacketType>(packet[0])) {
        case StreamPacketType::h264Config:
        case StreamPacketType::hevcConfig:
        case StreamPacketType::videoFrame:
            // For the latency benchmark: the whole frame is here.
            if (base::frameStagesWanted()) {
                if (const auto frame = stream::readVideoFrame(packet))
                    base::noteFrameStage("received", frame->ptsMs);
            }
            enqueueStep(copyOf(packet), isUdp, generation);
            return true;
        case StreamPacketType::audioPacket:
            // Sound does not wait behind video: it never enters the media queue.
            if (!audioMutedFlag() && packet.size() >= 2)
                audioPlayer_.enqueueOpusPacket(packet.subspan(1));
            return true;
        default:
            return false;
    }
}

// Adds one entry and one runNextStep call. Dropping a frame only marks its entry, so entries and
// queued calls stay matched.
void StreamMediaPipeline::enqueueStep(std::vector<uint8_t> bytes, bool isUdp,
                                      std::optional<uint64_t> generation) {
    {
        std::lock_guard lock(pendingLock_);
        // The type must be read before the bytes are moved into the list. Reading the first byte
        // relies on tryHandleMediaPacket having turned empty packets away.
        if (bytes[0] == stream::rawValue(stream::StreamPacketType::videoFrame))
            ++pendingVideoSteps_;
        pending_.push_back({std::move(bytes), isUdp, generation});
        if (pendingVideoSteps_ > kMaxQueuedVideoSteps)
            dropBacklog();
    }
    onMediaQueue([this] { runNextStep(); });
}

// With P for an ordinary frame, D for a droppable one and K for a key frame: P D P P loses D and
// stops at three; P P K P loses the two before K; P P P P loses all four and sets
// backlogLostReference_.
void StreamMediaPipeline::dropBacklog() {
    const auto queuedFrame = [](const PendingStep& step) {
        return !step.ackOnly &&
               step.bytes[0] == stream::rawValue(stream::StreamPacketType::videoFrame);
    };
    const auto frameOf = [&](const PendingStep& step) -> std::optional<stream::VideoFrame> {
        if (!queuedFrame(step))
            return std::nullopt;
        return stream::readVideoFrame(step.bytes);
    };
    // The entry keeps its place and its bytes, because the acknowledgement still needs the frame's
    // timestamp.
    const auto drop = [this](PendingStep& step) {
        step.ackOnly = true;
        --pendingVideoSteps_;
    };
    // Frames that nothing refers to go first, oldest first.
    for (auto& step : pending_) {
        if (pendingVideoSteps_ <= kMaxQueuedVideoSteps)
            return;
        const auto frame = frameOf(step);
        if (frame && frame->isDroppable())
            drop(step);
    }
    if (pendingVideoSteps_ <= kMaxQueuedVideoSteps)
        return;
    // Then everything before the newest key frame; without one, every frame that waits, and
    // the frames after them wait for the next key frame.
    auto newestKey = pending_.end();
    for (auto at = pending_.begin(); at != pending_.end(); ++at) {
        const auto frame = frameOf(*at);
        if (frame && frame->isKeyFrame())
            newestKey = at;
    }
    // Parameter sets in this range are not frames and stay queued, so the key frame still finds
    // its format.
    for (auto at = pending_.begin(); at != newestKey; ++at) {
        if (queuedFrame(*at))
            drop(*at);
    }
    // This runs on the packet's thread, while waitingForKeyFrame_ belongs to the media queue, so
    // the loss is passed on through a flag that the next step collects.
    if (newestKey == pending_.end())
        backlogLostReference_ = true;
}

// The lock covers only taking the entry, so new packets can be queued while a frame is being
// decoded.
void StreamMediaPipeline::runNextStep() {
    std::optional<PendingStep> step;
    bool lostReference = false;
    {
        std::lock_guard lock(pendingLock_);
        lostReference = std::exchange(backlogLostReference_, false);
        if (!pending_.empty()) {
            step = std::move(pending_.front());
            pending_.pop_front();
            // A frame marked ackOnly was already taken off the count when it was dropped.
            if (!step->ackOnly &&
                step->bytes[0] == stream::rawValue(stream::StreamPacketType::videoFrame))
                --pendingVideoSteps_;
        }
    }
    // Must come before the step itself: if that step is a key frame, it ends the wait set here. A
    // second loss within a second sets the wait again but sends no request.
    if (lostReference) {
        waitingForKeyFrame_ = true;
        const auto now = clock_.now();
        if (!lastBacklogKeyFrameRequest_ ||
            now - *lastBacklogKeyFrameRequest_ >= kBacklogKeyFrameRequestInterval) {
            lastBacklogKeyFrameRequest_ = now;
            if (callbacks_.onNeedKeyFrame)
                callbacks_.onNeedKeyFrame();
        }
    }
    if (!step)
        return;
    if (step->bytes[0] == stream::rawValue(stream::StreamPacketType::videoFrame))
        handleVideoFrame(step->bytes, step->isUdp, step->generation, step->ackOnly);
    else
        handleParameterSets(step->bytes, step->isUdp, step->generation);
}

void StreamMediaPipeline::handleParameterSets(std::span<const uint8_t> packet, bool isUdp,
                                              std::optional<uint64_t> generation) {
    if (!admits(isUdp, generation))
        return;
    StreamFormat format;
    bool allPresent = true;
    QString label;
    if (packet[0] == stream::rawValue(stream::StreamPacketType::h264Config)) {
        const auto config = stream::readH264Config(packet);
        if (!config)
            return;
        // The sets are part of the format's comparison, so a change in their bytes alone, at the
        // same size, also leads to a new decoder.
        format = {platform::VideoDecoder::Codec::h264,
                  config->width,
                  config->height,
                  {copyOf(config->sps, allPresent), copyOf(config->pps, allPresent)}};
        label = QStringLiteral("H.264");
    } else {
        const auto config = stream::readHevcConfig(packet);
        if (!config)
            return;
        format = {platform::VideoDecoder::Codec::hevc,
                  config->width,
                  config->height,
                  {copyOf(config->vps, allPresent), copyOf(config->sps, allPresent),
                   copyOf(config->pps, allPresent)}};
        label = QStringLiteral("HEVC");
    }
    // No decoder can be made from an empty set.
    if (!allPresent)
        return;

    // Repeated identical sets leave the decoder and its reference frames alone. On a change the
    // old decoder must go first, since ensureDecoder builds one only when none exists, and the new
    // one can start only at a key frame.
    if (formatDesc_ != format) {
        formatDesc_ = std::move(format);
        decoder_.reset();
        waitingForKeyFrame_ = true;
        if (!ensureDecoder() && callbacks_.onVideoFailed)
            callbacks_.onVideoFailed(
                QStringLiteral("the %1 decoder cannot open with the host's parameter sets")
                    .arg(label));
    }
    // Called for unchanged sets too. A declared width or height below 1 is reported as 1, while
    // formatDesc_ keeps the declared value.
    if (callbacks_.onFormatChanged)
        callbacks_.onFormatChanged(std::max(formatDesc_->width, 1),
                                   std::max(formatDesc_->height, 1), label);
    // A key frame of a generation or carrier since dropped is dropped here too.
    if (std::optional<PendingStep> held = std::exchange(keyFrameBeforeParameterSets_, {}))
        handleVideoFrame(held->bytes, held->isUdp, held->generation);
}

void StreamMediaPipeline::handleFrameBeforeParameterSets(std::span<const uint8_t> packet,
                                                         bool isKeyFrame, bool isUdp,
                                                         std::optional<uint64_t> generation) {
    // A frame after the key frame would be missing from the chain decoded from it.
    keyFrameBeforeParameterSets_.reset();
    if (isKeyFrame)
        keyFrameBeforeParameterSets_ = PendingStep{copyOf(packet), isUdp, generation};
    const auto now = clock_.now();
    // The first such frame asks at once; after that, the first one at least 500 ms later asks
    // again.
    if (lastParameterSetsRequest_ &&
        now - *lastParameterSetsRequest_ < kParameterSetsRequestInterval)
        return;
    lastParameterSetsRequest_ = now;
    if (callbacks_.onNeedKeyFrame)
        callbacks_.onNeedKeyFrame();
}

// Returns null without a format or when creation fails. Nothing records the failure, so a later
// call tries again.
platform::VideoDecoder* StreamMediaPipeline::ensureDecoder() {
    if (!decoder_ && formatDesc_)
        decoder_ = platform::VideoDecoder::create(formatDesc_->codec, formatDesc_->sets);
    return decoder_.get();
}

void StreamMediaPipeline::handleVideoFrame(std::span<const uint8_t> packet, bool isUdp,
                                           std::optional<uint64_t> generation, bool ackOnly) {
    if (!admits(isUdp, generation))
        return;
    const auto frame = stream::readVideoFrame(packet);
    if (!frame)
        return;
    if (!formatDesc_) {
        if (!ackOnly)
            handleFrameBeforeParameterSets(packet, frame->isKeyFrame(), isUdp, generation);
        return;
    }

    // Before the key-frame test: the host paces its TCP sending by these, and frames dropped
    // while waiting for a key frame have arrived all the same.
    const auto now = clock_.now();
    // With TCP frames handled at 0, 16 and 32 ms, those at 0 and 32 are acknowledged and the one
    // at 16 is not. Datagram frames are not acknowledged.
    if (!isUdp && (!lastAckWall_ || now - *lastAckWall_ >= kTcpAckInterval)) {
        lastAckWall_ = now;
        if (callbacks_.onSendTcpVideoAck)
            callbacks_.onSendTcpVideoAck(frame->ptsMs);
    }

    if (ackOnly || (waitingForKeyFrame_ && !frame->isKeyFrame()))
        return;
    // A decoder that cannot be made for this format drops the frame; the next one tries again.
    platform::VideoDecoder* decoder = ensureDecoder();
    if (!decoder)
        return;

    waitingForKeyFrame_ = false;
    base::noteFrameStage("decode", frame->ptsMs);
    const auto started = clock_.now();
    // The result has two levels: an empty outer value is a failed decode, an empty inner one a
    // decoded picture that cannot be shown.
    const auto picture = decoder->decode(frame->frame);
    if (!picture) {
        // Later frames build on the one that failed, so they are dropped before the decoder until
        // a key frame comes, and do not each send another request.
        waitingForKeyFrame_ = true;
        if (callbacks_.onNeedKeyFrame)
            callbacks_.onNeedKeyFrame();
        return;
    }
    if (!*picture) {
        // Decoded, but in a layout that no renderer here takes: nothing will ever show it.
        if (!layoutFailureReported_ && callbacks_.onVideoFailed)
            callbacks_.onVideoFailed(QStringLiteral(
                "the stream's pictures are in a layout the renderer does not take (it takes "
                "8-bit 4:2:0 and 4:4:4)"));
        layoutFailureReported_ = true;
        return;
    }
    base::noteFrameStage("decoded", frame->ptsMs);
    if (sink_)
        sink_->deliver(*picture);
    // The measured time includes handing the picture to the sink, not just the decoding.
    reportDecodeTime(std::chrono::duration<double, std::milli>(clock_.now() - started).count());
    // Without a sink the first decoded picture still counts as delivered and triggers the
    // callback.
    if (!deliveredLive_) {
        deliveredLive_ = true;
        if (callbacks_.onFirstFrameRendered)
            callbacks_.onFirstFrameRendered();
    }
}

void StreamMediaPipeline::reportDecodeTime(double milliseconds) {
    // Each new sample weighs 15 %: after 10 ms, a sample of 20 ms gives 8.5 + 3 = 11.5 ms. Samples
    // between two reports still enter the average.
    emaDecodeMs_ = emaDecodeMs_ == 0 ? milliseconds : emaDecodeMs_ * 0.85 + milliseconds * 0.15;
    const auto now = clock_.now();
    if (lastMetricsReportWall_ && now - *lastMetricsReportWall_ < kMetricsInterval)
        return;
    lastMetricsReportWall_ = now;
    if (callbacks_.onDecodeMetrics)
        callbacks_.onDecodeMetrics(emaDecodeMs_, kRendererLabel);
}

}  // namespace viewer
