/*
 * createSession checks the refusals and the pixel rate, then adds a record that the system's list
 * and the returned Session share. The session's methods write into that record under one recursive
 * mutex common to all sessions. encode() prepares its answer under the lock and then either
 * delivers it unlocked or parks it in held, from where releaseHeld() runs it. invalidate() waits
 * until the released answers have returned. Sessions refer to the system's mutex and condition
 * variable, so the system must outlive them.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/VideoEncoder.h"

// Encoder sessions in memory. Each session records what it was told and answers every picture
// at once, on the caller's thread, with a sample the test shapes: by default a key frame when
// asked for one (or as the first), else a frame of `frameBytes` bytes.
class FakeVideoEncoders final : public platform::VideoEncoderSystem {
public:
    struct EncodeCall {
        platform::SharedImage image;
        double presentationSec = 0;
        double durationSec = 0;
        bool forceKeyFrame = false;
    };

    // Shared ownership keeps the record readable after its Session is gone. While other threads
    // may use the session, read it under mutex() and change it through update().
    struct SessionRecord {
        int width = 0;
        int height = 0;
        platform::VideoCodec codec = platform::VideoCodec::h264;
        int expectedFps = 0;
        std::vector<platform::VideoEncoderProperties> configured;
        int prepares = 0;
        std::vector<EncodeCall> encodes;
        std::vector<int> averageBitRates;
        std::vector<std::pair<double, double>> dataRateLimits;
        std::vector<int> expectedFrameRates;
        std::vector<double> baseLayerFrameRates;
        std::vector<bool> speedOverQuality;
        bool invalidated = false;
        bool hardware = false;
        bool acceptsProfile444 = false;
        // Answers to the next pictures, in order; when none is queued the default answer.
        std::deque<platform::EncodeResult> scripted;
        // Pictures whose answer is held back until release(): their handlers wait here.
        bool holdOutputs = false;
        std::vector<std::function<void()>> held;
        std::size_t frameBytes = 1000;
        // Runs as invalidate() begins, outside the encoders' lock.
        std::function<void()> onInvalidate;
        int runningHandlers = 0;  // released answers whose handler has not returned
    };

    // Refuse sessions of a codec from now on.
    void refuse(platform::VideoCodec codec, bool refuse = true) {
        // A codec other than HEVC sets the H.264 flag. Sessions already made carry on.
        std::lock_guard guard(mutex_);
        (codec == platform::VideoCodec::hevc ? refuseHevc_ : refuseH264_) = refuse;
    }
    void setHardware(bool hardware) {
        std::lock_guard guard(mutex_);
        hardware_ = hardware;
    }
    // HEVC sessions only up to this many pixels per second (width x height x frame rate).
    void setHevcPixelRateLimit(double pixelsPerSecond) {
        std::lock_guard guard(mutex_);
        hevcPixelRateLimit_ = pixelsPerSecond;
    }
    void setAccepts444(bool accepts) {
        std::lock_guard guard(mutex_);
        accepts444_ = accepts;
    }

    std::vector<std::shared_ptr<SessionRecord>> sessions() const {
        std::lock_guard guard(mutex_);
        return sessions_;
    }
    std::shared_ptr<SessionRecord> newest() const {
        std::lock_guard guard(mutex_);
        return sessions_.empty() ? nullptr : sessions_.back();
    }
    // Recursive, so that a test holding it can still ask for the records.
    std::recursive_mutex& mutex() const { return mutex_; }

    // Hands out the answers held back so far, on the caller's thread. Like a real encoder's
    // output thread, invalidate() waits for them to return.
    void releaseHeld(SessionRecord& record) {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard guard(mutex_);
            // Taking the answers out and raising the count happen under one lock, so invalidate()
            // sees them either still held, and drops them, or already counted, and waits. With
            // three held answers the count rises by 3 and falls by one as each returns.
            held.swap(record.held);
            record.runningHandlers += static_cast<int>(held.size());
        }
        for (auto& answer : held) {
            // Runs before the guard below is taken, so this function holds no lock during the
            // handler. A handler must not invalidate its own session here: its own count is still
            // up, and the wait would not end.
            answer();
            std::lock_guard guard(mutex_);
            --record.runningHandlers;
            handlersDone_.notify_all();
        }
    }
    // Changes a session's record under the encoders' lock.
    template <typename F>
    void update(SessionRecord& record, F change) {
        std::lock_guard guard(mutex_);
        change(record);
    }

    // Builds a successful answer whose data is `bytes` long in total, the four-byte big-endian
    // length included. For 1000 bytes the body is 996, so the prefix is 00 00 03 e4 and the data
    // is 1000 long again. Sizes of 4 or less get a body of one byte, 5 in total.
    static platform::EncodeResult sample(bool keyFrame, std::size_t bytes,
                                         platform::VideoCodec codec, int width, int height) {
        platform::EncodedSample encoded;
        encoded.keyFrame = keyFrame;
        encoded.codec = codec;
        encoded.width = width;
        encoded.height = height;
        // One NAL unit of the asked-for size, length first.
        const std::size_t body = bytes > 4 ? bytes - 4 : 1;
        encoded.data = {static_cast<uint8_t>(body >> 24), static_cast<uint8_t>(body >> 16),
                        static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
        // resize() keeps the four length bytes and fills only the added ones. The filler depends
        // on keyFrame alone, not on the codec.
        encoded.data.resize(4 + body, keyFrame ? 0x65 : 0x41);
        // Only key frames carry parameter sets, three for HEVC and two otherwise.
        if (keyFrame) {
            if (codec == platform::VideoCodec::hevc)
                encoded.parameterSets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
            else
                encoded.parameterSets = {{0x67, 0x64}, {0x68, 0xee}};
        }
        return {true, false, std::move(encoded)};
    }

    std::unique_ptr<platform::VideoEncoderSession> createSession(int width, int height,
                                                                 platform::VideoCodec codec,
                                                                 int expectedFps) override {
        std::lock_guard guard(mutex_);
        // keepsUpWith() locks the mutex again while it is held here, which works only because the
        // mutex is recursive.
        if ((codec == platform::VideoCodec::hevc ? refuseHevc_ : refuseH264_) ||
            !keepsUpWith(codec, width, height, expectedFps)) {
            return nullptr;
        }
        auto record = std::make_shared<SessionRecord>();
        record->width = width;
        record->height = height;
        record->codec = codec;
        record->expectedFps = expectedFps;
        // Both settings are copied at creation, so a later setHardware() or setAccepts444()
        // affects new sessions only.
        record->hardware = hardware_;
        record->acceptsProfile444 = accepts444_;
        sessions_.push_back(record);
        return std::make_unique<Session>(mutex_, handlersDone_, record);
    }

    bool keepsUpWith(platform::VideoCodec codec, int width, int height, int fps) const override {
        std::lock_guard guard(mutex_);
        // The limit is inclusive: 1920 x 1080 at 60 is 124416000, which passes a limit of exactly
        // that and fails at 61. The cast comes first so that the product is computed in double;
        // 3840 x 2160 at 300 would not fit a 32-bit int. Other codecs have no limit.
        return codec != platform::VideoCodec::hevc ||
               static_cast<double>(width) * height * fps <= hevcPixelRateLimit_;
    }

private:
    class Session final : public platform::VideoEncoderSession {
    public:
        Session(std::recursive_mutex& mutex, std::condition_variable_any& handlersDone,
                std::shared_ptr<SessionRecord> record)
            : mutex_(mutex), handlersDone_(handlersDone), record_(std::move(record)) {}
        // Destruction therefore also waits for released answers. After an explicit invalidate()
        // this second run finds no hook left.
        ~Session() override { invalidate(); }

        bool configure(const platform::VideoEncoderProperties& properties) override {
            std::lock_guard guard(mutex_);
            // Recorded before the verdict, so attempts that are turned down show up too. Only the
            // HEVC 4:4:4 profile can be.
            record_->configured.push_back(properties);
            return properties.profile != platform::EncoderProfile::hevcMain444 ||
                   record_->acceptsProfile444;
        }
        bool prepare() override {
            std::lock_guard guard(mutex_);
            ++record_->prepares;
            return true;
        }
        void encode(platform::SharedImage image, double presentationSec, double durationSec,
                    bool forceKeyFrame, OutputFn onOutput) override {
            platform::EncodeResult result;
            {
                std::lock_guard guard(mutex_);
                // A picture that arrives after invalidation is neither recorded nor answered.
                if (record_->invalidated)
                    return;
                // Must be read before the push below. A scripted answer also uses up the first
                // place: the picture after it gets a default key frame only if forced.
                const bool first = record_->encodes.empty();
                record_->encodes.push_back({image, presentationSec, durationSec, forceKeyFrame});
                if (!record_->scripted.empty()) {
                    result = std::move(record_->scripted.front());
                    record_->scripted.pop_front();
                } else {
                    const bool key = forceKeyFrame || first;
                    // Default key frames are 20000 bytes whatever frameBytes says, which sizes the
                    // other frames only.
                    result = sample(key, key ? 20000 : record_->frameBytes, record_->codec,
                                    record_->width, record_->height);
                }
                if (record_->holdOutputs) {
                    // The answer is settled now, so changing frameBytes or the script later does
                    // not alter it. Clearing holdOutputs does not deliver it either; that takes
                    // releaseHeld().
                    record_->held.push_back([onOutput, result] { onOutput(result); });
                    return;
                }
            }
            // The lock is released by now, so the handler does not keep other sessions waiting.
            // This answer is not counted in runningHandlers, so invalidate() does not wait for it.
            onOutput(std::move(result));
        }
        void setAverageBitRate(int bitsPerSecond) override {
            std::lock_guard guard(mutex_);
            record_->averageBitRates.push_back(bitsPerSecond);
        }
        void setDataRateLimits(double bytes, double seconds) override {
            std::lock_guard guard(mutex_);
            record_->dataRateLimits.emplace_back(bytes, seconds);
        }
        void setExpectedFrameRate(int fps) override {
            std::lock_guard guard(mutex_);
            record_->expectedFrameRates.push_back(fps);
        }
        void setBaseLayerFrameRate(double fps) override {
            std::lock_guard guard(mutex_);
            record_->baseLayerFrameRates.push_back(fps);
        }
        void setPrioritizeSpeedOverQuality(bool prioritize) override {
            std::lock_guard guard(mutex_);
            record_->speedOverQuality.push_back(prioritize);
        }
        void invalidate() override {
            std::function<void()> hook;
            {
                std::lock_guard guard(mutex_);
                // Taking the hook out makes it run at most once, even though the destructor
                // invalidates again. It runs while the session still accepts pictures, and outside
                // the lock so that it can wait for other threads that need it.
                hook = std::exchange(record_->onInvalidate, {});
            }
            if (hook)
                hook();
            std::unique_lock guard(mutex_);
            record_->invalidated = true;
            record_->held.clear();
            // The wait gives up one level of the recursive mutex. A caller already holding mutex()
            // would keep another thread's releaseHeld() from lowering the count, and both would
            // hang.
            handlersDone_.wait(guard, [this] { return record_->runningHandlers == 0; });
        }
        QString encoderID() const override {
            std::lock_guard guard(mutex_);
            return record_->hardware ? QStringLiteral("fake.hw") : QStringLiteral("fake.sw");
        }
        std::optional<bool> usingHardwareEncoder() const override {
            std::lock_guard guard(mutex_);
            return record_->hardware;
        }

    private:
        std::recursive_mutex& mutex_;
        std::condition_variable_any& handlersDone_;
        std::shared_ptr<SessionRecord> record_;
    };

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any handlersDone_;
    bool refuseHevc_ = false;
    bool refuseH264_ = false;
    bool hardware_ = false;
    bool accepts444_ = false;
    double hevcPixelRateLimit_ = 1e12;
    std::vector<std::shared_ptr<SessionRecord>> sessions_;
};
