/*
 * Runs unlock requests one at a time on a serial queue and turns each result into a reply, a
 * broadcast or a pause. The mutex guards what the queue shares with other threads: the stop flag,
 * the next pause, the observer and the kept session. A session left open by a successful unlock is
 * read by a detached thread of its own, which can outlive this object.
 */
#include "host/RemoteUnlock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "base/Crypto.h"
#include "stream/StreamPacketCodes.h"
#include "stream/StreamPacketsFromHost.h"

namespace host {

// One kept screen-sharing session. Its drain thread alone closes the socket; whoever ends the
// session early only shuts it down, which ends the drain's read, so that the socket is closed
// exactly once and never read after.
struct RemoteUnlock::KeptSession {
    explicit KeptSession(int fd) : fd(fd) {}

    void end() {
        // Held across the shutdown so that drain() cannot close the descriptor in between; its
        // number might by then belong to another file.
        std::lock_guard guard(mutex);
        if (!closed)
            ::shutdown(fd, SHUT_RDWR);
    }

    void drain() {
        // Reads wait for as long as the server keeps the session.
        timeval none{};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        std::array<uint8_t, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
        }
        std::lock_guard guard(mutex);
        closed = true;
        ::close(fd);
    }

    const int fd;
    std::mutex mutex;
    bool closed = false;
};

RemoteUnlock::RemoteUnlock(Host host, Unlock unlock, Pauses pauses)
    : host_(std::move(host)),
      unlock_(std::move(unlock)),
      pauses_(pauses),
      nextPause_(pauses.first) {}

// The flag is set and the waiter woken before the members go, since queue_ is destroyed first and
// waits for its tasks. A request in its pause thus ends early, and one not yet begun returns
// without a reply. The kept session is ended outside the lock.
RemoteUnlock::~RemoteUnlock() {
    std::shared_ptr<KeptSession> kept;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        kept = std::move(kept_);
    }
    stopped_.notify_all();
    if (kept)
        kept->end();
}

void RemoteUnlock::request(std::optional<QString> password,
                           HostStreamEngineInterface::SendFn reply) {
    queue_.async([this, password = std::move(password), reply = std::move(reply)]() mutable {
        run(std::move(password), reply);
    });
}

void RemoteUnlock::setPauseObserver(std::function<void(std::chrono::milliseconds)> observer) {
    std::lock_guard guard(mutex_);
    pauseObserver_ = std::move(observer);
}

void RemoteUnlock::waitUntilIdle() {
    queue_.sync([] {});
}

void RemoteUnlock::run(std::optional<QString> password,
                       const HostStreamEngineInterface::SendFn& reply) {
    {
        std::lock_guard guard(mutex_);
        if (stopping_)
            return;
    }
    std::optional<model::DeviceCredential> saved =
        host_.loadHostCredential ? host_.loadHostCredential() : std::nullopt;
    QString username =
        saved && !saved->username.isEmpty() ? saved->username : host_.currentUserName();
    // Every copy of the password is wiped before its memory goes; copies share their text
    // until one is wiped, which then wipes a copy of its own.
    QString savedPassword = saved ? std::exchange(saved->password, QString()) : QString();
    const base::ScopedWipe wipeSaved(savedPassword);
    // An empty password in the request counts as none, so the saved one is used. With neither, the
    // unlocker is given an empty string.
    QString secret = password && !password->isEmpty() ? std::move(*password) : savedPassword;
    const base::ScopedWipe wipeSecret(secret);

    const LocalUnlockResult result = unlock_(username, secret);
    // Read afresh after the attempt, because the result alone does not settle it: the screen may
    // have unlocked after the unlocker gave up.
    const bool locked = host_.isScreenLocked();
    host_.setReportedLocked(locked);
    const bool hasCredential = host_.hasHostCredential && host_.hasHostCredential();

    using Kind = LocalUnlockResult::Kind;
    const auto fail = [&](stream::UnlockStatus status) {
        reply(stream::buildLockState(
            {.locked = true, .hasHostCredential = hasCredential, .status = status}));
    };
    switch (result.kind) {
        case Kind::wrongPassword:
            // The pause comes before the reply, so the viewer learns of the failure only once it
            // is over. The other failures are answered at once and leave the length of the next
            // pause as it is.
            pauseAfterWrongPassword();
            fail(stream::UnlockStatus::wrongPassword);
            return;
        case Kind::localVncUnavailable:
            fail(stream::UnlockStatus::localVncUnavailable);
            return;
        case Kind::keystrokesBlocked:
            if (locked) {
                fail(stream::UnlockStatus::keystrokesBlocked);
                return;
            }
            // The screen is open despite the reported failure, so this goes on as a success, but
            // with no session to keep.
            break;
        case Kind::success:
            keep(result.socket);
            break;
    }
    {
        std::lock_guard guard(mutex_);
        nextPause_ = pauses_.first;
    }
    host_.broadcast(stream::buildLockState({.locked = false,
                                            .hasHostCredential = hasCredential,
                                            .status = stream::UnlockStatus::none}));
    if (host_.hasStreamSubscribers())
        host_.restartCapture();
}

void RemoteUnlock::pauseAfterWrongPassword() {
    std::unique_lock guard(mutex_);
    const std::chrono::milliseconds pause = nextPause_;
    // With the default limits the pauses run 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to the
    // longest.
    nextPause_ = std::min(2 * pause, pauses_.longest);
    // Called with mutex_ held, so the observer must not call setPauseObserver() or anything else
    // that takes the lock.
    if (pauseObserver_)
        pauseObserver_(pause);
    stopped_.wait_for(guard, pause, [this] { return stopping_; });
}

// Takes ownership of the socket. The earlier session is ended even when the new value is -1, so a
// success by typing leaves none kept.
void RemoteUnlock::keep(int socket) {
    std::shared_ptr<KeptSession> session =
        socket >= 0 ? std::make_shared<KeptSession>(socket) : nullptr;
    std::shared_ptr<KeptSession> previous;
    bool stopping = false;
    {
        std::lock_guard guard(mutex_);
        stopping = stopping_;
        // A session that comes in while the host goes is not kept.
        previous = std::exchange(kept_, stopping ? nullptr : session);
    }
    if (previous)
        previous->end();
    if (!session)
        return;
    // The thread's own reference keeps the session alive after kept_ lets go of it. It is started
    // even while stopping, because only drain() closes the descriptor; end() then makes its read
    // return.
    std::thread([session] { session->drain(); }).detach();
    if (stopping)
        session->end();
}

}  // namespace host
