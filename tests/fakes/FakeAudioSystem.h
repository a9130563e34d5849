#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioSystem.h"

// A sound system in memory for tests of its users. The streams that the code under test owns
// report to records that the test keeps, which also steer how the streams behave.

// What happened to the output streams, and how they behave.
class FakeAudioOutput {
public:
    struct Calls {
        int starts = 0;  // including one still held
        int stops = 0;
        bool running = false;
        float volume = 1;
        int volumeChanges = 0;
        std::vector<std::vector<float>> scheduled;  // every buffer accepted, in order
    };

    void failStarts(bool fail) {
        update([&] { failStarts_ = fail; });
    }
    void refuseBuffers(bool refuse) {
        update([&] { refuseBuffers_ = refuse; });
    }
    // The device takes every buffer at once, inside schedule().
    void finishAtOnce(bool atOnce) {
        update([&] { finishAtOnce_ = atOnce; });
    }
    // start() waits until release(), as it would for a sound server that is slow to answer.
    void holdStarts() {
        update([&] { held_ = true; });
    }
    void release() {
        update([&] { held_ = false; });
    }
    // The stream closes as if its device had gone away.
    void closeByItself() {
        update([&] { calls_.running = false; });
    }

    // The device takes the oldest buffer not yet taken; false when there is none.
    bool finishOldest() {
        std::function<void()> played;
        {
            std::lock_guard guard(mutex_);
            if (unfinished_.empty()) {
                return false;
            }
            played = std::move(unfinished_.front());
            unfinished_.pop_front();
        }
        played();
        return true;
    }

    Calls calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }

    // True once `condition` holds for the calls, false after five seconds.
    bool waitFor(const std::function<bool(const Calls&)>& condition) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return condition(calls_); });
    }

    // The stream's side.
    // Counted as soon as it is called, so that a test sees a start that is being held.
    bool start() {
        std::unique_lock lock(mutex_);
        ++calls_.starts;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        calls_.running = !failStarts_;
        changed_.notify_all();
        return calls_.running;
    }
    void stop() {
        update([&] {
            ++calls_.stops;
            calls_.running = false;
            unfinished_.clear();
        });
    }
    bool isRunning() const {
        std::lock_guard guard(mutex_);
        return calls_.running;
    }
    bool schedule(std::span<const float> frames, std::function<void()> onPlayed) {
        bool atOnce = false;
        {
            std::lock_guard guard(mutex_);
            if (!calls_.running || refuseBuffers_) {
                return false;
            }
            calls_.scheduled.emplace_back(frames.begin(), frames.end());
            atOnce = finishAtOnce_;
            if (!atOnce) {
                unfinished_.push_back(std::move(onPlayed));
            }
            changed_.notify_all();
        }
        if (atOnce) {
            onPlayed();
        }
        return true;
    }
    void setVolume(float volume) {
        update([&] {
            calls_.volume = volume;
            ++calls_.volumeChanges;
        });
    }

private:
    template <typename F>
    void update(F change) {
        std::lock_guard guard(mutex_);
        change();
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Calls calls_;
    std::deque<std::function<void()>> unfinished_;
    bool failStarts_ = false;
    bool refuseBuffers_ = false;
    bool finishAtOnce_ = false;
    bool held_ = false;
};

// What happened to the capture streams. A test delivers captured sound itself, on its own
// thread, standing in for the sound system's capture thread.
class FakeAudioInput {
public:
    struct Calls {
        std::vector<std::string> events;  // "start" and "stop", in order
        bool running = false;
    };

    void failStarts(bool fail) {
        std::lock_guard guard(mutex_);
        failStarts_ = fail;
    }

    // Hands the buffer to the running capture's callback; false when no capture runs.
    bool deliver(const platform::AudioSampleBuffer& buffer) {
        std::lock_guard delivering(deliveryMutex_);
        if (!onBuffer_) {
            return false;
        }
        onBuffer_(buffer);
        return true;
    }

    Calls calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }

    bool waitFor(const std::function<bool(const Calls&)>& condition) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return condition(calls_); });
    }

    // The stream's side. Like the real one, stop() waits for a delivery in progress.
    bool start(platform::AudioInputStream::BufferFn onBuffer) {
        std::lock_guard delivering(deliveryMutex_);
        std::lock_guard guard(mutex_);
        calls_.events.push_back("start");
        calls_.running = !failStarts_;
        if (calls_.running) {
            onBuffer_ = std::move(onBuffer);
        }
        changed_.notify_all();
        return calls_.running;
    }
    void stop() {
        std::lock_guard delivering(deliveryMutex_);
        std::lock_guard guard(mutex_);
        if (!calls_.running) {
            return;
        }
        calls_.events.push_back("stop");
        calls_.running = false;
        onBuffer_ = nullptr;
        changed_.notify_all();
    }

private:
    std::mutex deliveryMutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Calls calls_;
    platform::AudioInputStream::BufferFn onBuffer_;
    bool failStarts_ = false;
};

class FakeAudioSystem final : public platform::AudioSystem {
public:
    std::vector<platform::AudioOutputDevice> devices;
    const std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
    const std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();

    int deviceListings() const {
        std::lock_guard guard(mutex_);
        return listings_;
    }
    // The device of every output stream made, in order; none for the default output.
    std::vector<std::optional<QString>> outputDeviceNames() const {
        std::lock_guard guard(mutex_);
        return outputNames_;
    }
    std::vector<platform::AudioInputSource> inputSources() const {
        std::lock_guard guard(mutex_);
        return inputSources_;
    }

    std::vector<platform::AudioOutputDevice> outputDevices() override {
        std::lock_guard guard(mutex_);
        ++listings_;
        return devices;
    }
    void setDefaultOutput(std::optional<QString> name) {
        std::lock_guard guard(mutex_);
        defaultOutput_ = std::move(name);
    }
    std::optional<QString> defaultOutputDeviceName() override {
        std::lock_guard guard(mutex_);
        return defaultOutput_;
    }
    std::unique_ptr<platform::AudioOutputStream> makeOutputStream(
        std::optional<QString> deviceName) override {
        std::lock_guard guard(mutex_);
        outputNames_.push_back(std::move(deviceName));
        return std::make_unique<Output>(output);
    }
    std::unique_ptr<platform::AudioInputStream> makeInputStream(
        platform::AudioInputSource source) override {
        std::lock_guard guard(mutex_);
        inputSources_.push_back(source);
        return std::make_unique<Input>(input);
    }

private:
    std::optional<QString> defaultOutput_;
    class Output final : public platform::AudioOutputStream {
    public:
        explicit Output(std::shared_ptr<FakeAudioOutput> record) : record_(std::move(record)) {}
        bool start() override { return record_->start(); }
        void stop() override { record_->stop(); }
        bool isRunning() const override { return record_->isRunning(); }
        bool schedule(std::span<const float> frames, PlayedFn onPlayed) override {
            return record_->schedule(frames, std::move(onPlayed));
        }
        void setVolume(float volume) override { record_->setVolume(volume); }

    private:
        const std::shared_ptr<FakeAudioOutput> record_;
    };

    class Input final : public platform::AudioInputStream {
    public:
        explicit Input(std::shared_ptr<FakeAudioInput> record) : record_(std::move(record)) {}
        ~Input() override { record_->stop(); }
        bool start(BufferFn onBuffer) override { return record_->start(std::move(onBuffer)); }
        void stop() override { record_->stop(); }

    private:
        const std::shared_ptr<FakeAudioInput> record_;
    };

    mutable std::mutex mutex_;
    int listings_ = 0;
    std::vector<std::optional<QString>> outputNames_;
    std::vector<platform::AudioInputSource> inputSources_;
};
