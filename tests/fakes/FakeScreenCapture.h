/*
 * Plays the window system's part in screen capture. makeStream hands out a stream and keeps a
 * StreamRecord shared with it; the stream's methods write their effects there, and the test reads
 * them and triggers the callbacks through it. Frames pass through the queue given to makeStream,
 * while stop and reconfiguration notices run directly on the calling thread. Hooks, callbacks and
 * the handler are called without the mutex, so they may call back into this object.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ScreenCapture.h"

// Displays and captures in memory: the test lists the displays, sees the streams the code
// under test makes, and hands them frames as a real capture would, on the frame queue.
class FakeScreenCapture final : public platform::ScreenCaptureSystem {
public:
    // Shared by the stream, the list of streams and frames still queued, so a test can read how a
    // stream ended after the object itself is gone.
    struct StreamRecord {
        uint32_t displayId = 0;
        std::vector<platform::ScreenCaptureConfig> configs;  // the first, then every update
        bool started = false;
        bool stopped = false;
        bool destroyed = false;
        // The stream object went away while one of its own calls was still running.
        bool destroyedDuringCall = false;
        base::DispatchQueue* queue = nullptr;
        FrameFn onFrame;
        StoppedFn onStopped;
        // Not owned, and dangling once destroyed is set. The destructor sets stopped first, which
        // keeps endNewest from passing it on after that.
        platform::ScreenCaptureStream* stream = nullptr;
    };

    void setContent(std::optional<platform::ShareableContent> content) {
        std::lock_guard guard(mutex_);
        content_ = std::move(content);
    }
    // Read at each start(), so it also affects streams made before the call.
    void failStarts(bool fail) {
        std::lock_guard guard(mutex_);
        failStarts_ = fail;
    }
    // Runs inside every stream's start(), before it succeeds.
    void onStart(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        onStart_ = std::move(hook);
    }

    // Runs inside every stream's updateConfiguration(), before it applies the change.
    void onUpdate(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        onUpdate_ = std::move(hook);
    }

    // Delivers a picture to the newest running stream, as its capture thread would.
    bool deliver(platform::SharedImage image, double presentationSec) {
        std::shared_ptr<StreamRecord> record = newest();
        if (!record || !record->started || record->stopped)
            return false;
        // The lambda holds the record, so the callback still exists if the stream goes away before
        // the queue gets here. True means the frame was queued, not that it was handled, and a
        // frame queued before stop() can still arrive after it.
        record->queue->async([record, image = std::move(image), presentationSec] {
            record->onFrame({image, presentationSec});
        });
        return true;
    }
    // The window system ends the newest stream.
    void endNewest() {
        std::shared_ptr<StreamRecord> record = newest();
        // A stream that was never started is reported too. This doesn't set stopped itself, so a
        // second call reports again unless the stream was stopped in between.
        if (record && !record->stopped)
            record->onStopped(record->stream, QStringLiteral("display gone"));
    }
    void reconfigure(uint32_t displayId) {
        ReconfigurationFn handler;
        {
            std::lock_guard guard(mutex_);
            // Copied out so that it runs unlocked: a handler that asks for displayBounds() takes
            // this same mutex.
            handler = reconfiguration_;
        }
        if (handler)
            handler(displayId);
    }

    std::shared_ptr<StreamRecord> newest() const {
        std::lock_guard guard(mutex_);
        return streams_.empty() ? nullptr : streams_.back();
    }
    std::size_t streamCount() const {
        std::lock_guard guard(mutex_);
        return streams_.size();
    }
    bool hasReconfigurationHandler() const {
        std::lock_guard guard(mutex_);
        return static_cast<bool>(reconfiguration_);
    }

    bool isAvailable() override { return true; }
    std::optional<platform::ShareableContent> shareableContent() override {
        std::lock_guard guard(mutex_);
        return content_;
    }
    std::optional<platform::DisplayRect> displayBounds(uint32_t displayId) override {
        std::lock_guard guard(mutex_);
        if (content_) {
            for (const auto& display : content_->displays) {
                if (display.id == displayId)
                    return display.bounds;
            }
        }
        return std::nullopt;
    }
    std::unique_ptr<platform::ScreenCaptureStream> makeStream(
        uint32_t displayId, const platform::ScreenCaptureConfig& config,
        base::DispatchQueue& frameQueue, FrameFn onFrame, StoppedFn onStopped) override {
        auto record = std::make_shared<StreamRecord>();
        record->displayId = displayId;
        record->configs.push_back(config);
        record->queue = &frameQueue;
        record->onFrame = std::move(onFrame);
        record->onStopped = std::move(onStopped);
        // The stream must exist before its address can go into the record. The record joins the
        // list only after that, so newest() never returns one that is half filled.
        auto stream = std::make_unique<Stream>(*this, record);
        record->stream = stream.get();
        std::lock_guard guard(mutex_);
        streams_.push_back(record);
        return stream;
    }
    void setReconfigurationHandler(ReconfigurationFn handler) override {
        std::lock_guard guard(mutex_);
        reconfiguration_ = std::move(handler);
    }

private:
    class Stream final : public platform::ScreenCaptureStream {
    public:
        Stream(FakeScreenCapture& owner, std::shared_ptr<StreamRecord> record)
            : owner_(owner), record_(std::move(record)) {}
        ~Stream() override {
            // Has to come before the guard below, because stop() locks the same mutex, which isn't
            // recursive.
            stop();
            std::lock_guard guard(owner_.mutex_);
            record_->destroyed = true;
        }
        bool start() override {
            std::function<void()> hook;
            {
                std::lock_guard guard(owner_.mutex_);
                // A refused start skips the hook and leaves started false, so deliver() returns
                // false for this stream.
                if (owner_.failStarts_)
                    return false;
                hook = owner_.onStart_;
            }
            if (hook)
                hook();
            std::lock_guard guard(owner_.mutex_);
            // Set only after the hook has returned, so on a first start a deliver() from inside
            // the hook still returns false.
            record_->started = true;
            return true;
        }
        void stop() override {
            std::lock_guard guard(owner_.mutex_);
            record_->stopped = true;
        }
        bool updateConfiguration(const platform::ScreenCaptureConfig& config) override {
            // Held apart from the object, so that its end can be seen from inside the call.
            const std::shared_ptr<StreamRecord> record = record_;
            // Taken before the hook for the same reason: if the hook destroys this stream, owner_
            // can no longer be read, but the system it refers to is still there.
            FakeScreenCapture& owner = owner_;
            std::function<void()> hook;
            {
                std::lock_guard guard(owner.mutex_);
                hook = owner.onUpdate_;
            }
            if (hook)
                hook();
            std::lock_guard guard(owner.mutex_);
            // From here until this check has passed, only the locals may be used. The destructor
            // has set the flag if the hook ended the stream, and then record_ is gone as well.
            if (record->destroyed) {
                record->destroyedDuringCall = true;
                return false;
            }
            // Kept even when the result is false: an update before start() leaves two entries in
            // configs, the first from makeStream, and returns false.
            record_->configs.push_back(config);
            return record_->started && !record_->stopped;
        }

    private:
        // The system must outlive its streams, since even their destructor locks its mutex.
        FakeScreenCapture& owner_;
        std::shared_ptr<StreamRecord> record_;
    };

    mutable std::mutex mutex_;
    std::optional<platform::ShareableContent> content_;
    bool failStarts_ = false;
    std::function<void()> onStart_;
    std::function<void()> onUpdate_;
    // Records are never taken out, so the newest one may belong to a stream already stopped or
    // destroyed, and streamCount() counts the streams ever made.
    std::vector<std::shared_ptr<StreamRecord>> streams_;
    ReconfigurationFn reconfiguration_;
};
