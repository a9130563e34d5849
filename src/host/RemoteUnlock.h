#pragma once

// The host's answer to a viewer's unlock request: the password of the request, else the host's
// own saved login, goes to the unlocker on the serial queue "com.quorix.unlock"; a failure is
// told to the asking viewer, a success to every viewer, followed by a capture restart. A wrong
// password is answered only after a pause that doubles with each one in a row (1 s up to 30 s;
// a success starts again at 1 s), and the queue waits meanwhile, so that guesses stay slow.
// A successful unlock through the screen-sharing server leaves its session open; the host
// keeps the newest one until the server ends it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <QString>

#include "base/DispatchQueue.h"
#include "host/HostStreamEngineInterface.h"
#include "host/LocalVncUnlocker.h"
#include "model/DeviceCredential.h"

namespace host {

// The pause before the first wrong password's answer, doubled for each further one in a row up
// to the longest.
struct WrongPasswordPauses {
    std::chrono::milliseconds first = std::chrono::seconds(1);
    std::chrono::milliseconds longest = std::chrono::seconds(30);
};

class RemoteUnlock {
public:
    struct Host {
        std::function<void(std::span<const uint8_t>)> broadcast;
        // Stores the lock state last told to the viewers.
        std::function<void(bool locked)> setReportedLocked;
        std::function<bool()> isScreenLocked;
        std::function<bool()> hasHostCredential;
        std::function<std::optional<model::DeviceCredential>()> loadHostCredential;
        std::function<bool()> hasStreamSubscribers;
        std::function<void()> restartCapture;
        // The name the user of this process logs in with.
        std::function<QString()> currentUserName;
    };

    using Unlock =
        std::function<LocalUnlockResult(const QString& username, const QString& password)>;

    using Pauses = WrongPasswordPauses;

    RemoteUnlock(Host host, Unlock unlock, Pauses pauses = {});
    // Ends a pause under way and waits for the request that runs; ends the kept session.
    ~RemoteUnlock();
    RemoteUnlock(const RemoteUnlock&) = delete;
    RemoteUnlock& operator=(const RemoteUnlock&) = delete;

    // Returns at once. None: the host's own saved password.
    void request(std::optional<QString> password, HostStreamEngineInterface::SendFn reply);

    // Told each pause before a wrong password's answer, as it begins (tests).
    void setPauseObserver(std::function<void(std::chrono::milliseconds)> observer);
    // Waits until every request handed over so far has been answered (tests).
    void waitUntilIdle();

private:
    struct KeptSession;

    void run(std::optional<QString> password, const HostStreamEngineInterface::SendFn& reply);
    void pauseAfterWrongPassword();
    void keep(int socket);

    Host host_;
    Unlock unlock_;
    const Pauses pauses_;

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::chrono::milliseconds nextPause_;
    std::function<void(std::chrono::milliseconds)> pauseObserver_;
    std::shared_ptr<KeptSession> kept_;

    // Last, so that it drains before the fields its tasks use go.
    base::DispatchQueue queue_{QStringLiteral("com.quorix.unlock")};
};

}  // namespace host
