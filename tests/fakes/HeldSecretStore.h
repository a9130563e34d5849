#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/SecretStore.h"

// A secret store in front of another whose calls wait while the test holds it, as a keyring
// waits for an unlock prompt. A call held longer than the limit goes on by itself and is
// remembered, so a caller that waits for it on the test's own thread shows up as a failure
// rather than a hang.
class HeldSecretStore final : public platform::SecretStore {
public:
    explicit HeldSecretStore(std::shared_ptr<platform::SecretStore> inner,
                             std::chrono::milliseconds limit = std::chrono::seconds(3))
        : inner_(std::move(inner)), limit_(limit) {}

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    // Some call is waiting now.
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    bool outlastedTheLimit() const {
        std::lock_guard lock(mutex_);
        return outlasted_;
    }

    bool hasGeneric(const QString& service, const QString& account) override {
        pass();
        return inner_->hasGeneric(service, account);
    }
    LoadResult loadGeneric(const QString& service, const QString& account) override {
        pass();
        return inner_->loadGeneric(service, account);
    }
    void deleteGeneric(const QString& service, const QString& account) override {
        pass();
        inner_->deleteGeneric(service, account);
    }
    void deleteInternetPasswords(const QString& server, int port, const QString& protocol,
                                 const QString& account) override {
        pass();
        inner_->deleteInternetPasswords(server, port, protocol, account);
    }
    void addInternetPassword(const InternetPassword& item) override {
        pass();
        inner_->addInternetPassword(item);
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        if (!released_.wait_for(lock, limit_, [&] { return !held_; }))
            outlasted_ = true;
        --waiting_;
    }

    std::shared_ptr<platform::SecretStore> inner_;
    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
    bool outlasted_ = false;
};
