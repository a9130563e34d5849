#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <QImage>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/TimerSource.h"
#include "platform/CursorSource.h"
#include "stream/StreamPacketCodes.h"

namespace host {

// The host's cursor as stream packets. A 4 ms timer looks for cursor changes while viewers
// stream; each new picture is reduced to a hash, standard cursors travel as one-byte ids to
// viewers of cursor version 3, and viewers with a cursor cache get each picture once as a
// definition under a small cache id and then only references to it. The same timer polls the
// screen lock state every 250 ticks and drives the host clipboard poll every 62 ticks.
//
// Everything runs on the channel's own serial queue "com.quorix.hostcursor", the reading and
// drawing of cursor pictures too, so at most one is under way; the public operations only hand
// work to it and return. The lock poll alone runs on a queue of its own, since it may block.
class CursorChannel {
public:
    using SendFn = std::function<void(std::span<const uint8_t> packet)>;

    // What the channel needs of the engine; every one must be set. Every call but
    // clipboardStart comes from the cursor queue. The channel keeps no lock, so each may take
    // the engine's.
    struct Host {
        // To the subscribers the packet's routing class names.
        SendFn broadcast;
        // The cursor packet a viewer that joins is replayed; none forgets it.
        std::function<void(std::optional<std::vector<uint8_t>>)> setLatestCursorPacket;
        // The viewer capabilities in force (cursorCache, cursorV3).
        std::function<stream::ClientSupport()> clientSupport;
        // Stores the lock state last broadcast and returns the one stored before.
        std::function<bool(bool locked)> exchangeReportedLocked;
        // May block (it asks the session over D-Bus).
        std::function<bool()> isScreenLocked;
        std::function<bool()> hasHostCredential;
        std::function<bool()> hasStreamSubscribers;
        // Queues the engine's capture restart; returns at once.
        std::function<void()> restartCapture;
        // Called in the caller's thread by every startCursorPolling(): the clipboard poll
        // starts from the clipboard's current state.
        std::function<void()> clipboardStart;
        // One host clipboard poll, every 62 ticks.
        std::function<void()> clipboardTick;
    };

    static constexpr auto kTickInterval = std::chrono::milliseconds(4);
    static constexpr auto kFastProbeDelay = std::chrono::milliseconds(2);
    static constexpr uint64_t kLockPollTicks = 250;
    static constexpr uint64_t kClipboardPollTicks = 62;
    static constexpr size_t kCursorCacheCapacity = 64;

    // `clock` drives the queue and its timer. `firstCursorSeq` is the sequence number of the
    // first version-3 cursor packet; tests start near the wrap.
    CursorChannel(Host host, std::shared_ptr<platform::CursorSource> source,
                  base::Clock& clock = base::Clock::system(), uint32_t firstCursorSeq = 1);
    ~CursorChannel();
    CursorChannel(const CursorChannel&) = delete;
    CursorChannel& operator=(const CursorChannel&) = delete;

    // Starts the timer unless it runs; the first tick comes at once.
    void startCursorPolling();
    // Stops the timer and forgets the cursor, the cache and the late-join cursor packet.
    void stopCursorPolling();
    // One extra look for a cursor change 2 ms from now, while the timer runs.
    void scheduleFastCursorProbe();
    // Empties the cache, so that host and viewer caches start together; with forceRepoll the
    // current cursor goes out again as if it were new.
    void resetCursorCacheAsync(bool forceRepoll);
    // Sends the cached definition of `cacheId` through `reply` alone; for an id the channel does
    // not hold, the current cursor is broadcast anew.
    void resendCachedCursorDefinition(uint8_t cacheId, SendFn reply);

    // Waits until every task handed to the cursor queue so far, and every tick already due, is
    // done (tests).
    void waitUntilIdle();

private:
    // One sample of the cursor, sizes in points.
    struct CursorSnapshot {
        float hotX = 0;
        float hotY = 0;
        float ptW = 0;
        float ptH = 0;
        QImage rep;  // RGBA, 8 bits a sample, alpha not premultiplied
        uint64_t rawHash = 0;
        QString name;  // the window system's name of the cursor, if any
    };

    struct CachedCursorDefinition {
        float hotX = 0;
        float hotY = 0;
        float ptW = 0;
        float ptH = 0;
        std::vector<uint8_t> png;
    };

    static std::optional<CursorSnapshot> snapshotCursor(const platform::CursorImage& cursor);

    void tick();
    void pollLockState();
    void pollSystemCursorOnCursorQueue(bool force);
    void applyCursorChange(std::optional<CursorSnapshot> snapshot, bool force);
    std::optional<uint8_t> standardCursorId(const CursorSnapshot& snapshot) const;
    uint8_t addCacheEntry(uint64_t hash, CachedCursorDefinition definition);
    void ensureStandardCursorHashesBuilt();
    uint32_t takeCursorSeq();
    void emptyCursorCache();

    static constexpr uint32_t kNoCursorSeed = 0xFFFFFFFF;

    const Host host_;
    const std::shared_ptr<platform::CursorSource> source_;

    // From here on, touched only on the cursor queue.
    std::unique_ptr<base::TimerSource> cursorTimer_;
    uint64_t lockPollTick_ = 0;
    uint32_t lastCursorSeed_ = kNoCursorSeed;
    uint64_t lastCursorHash_ = 0;
    bool hasLastCursorHash_ = false;
    bool cursorProbePending_ = false;
    uint32_t nextCursorSeq_;
    std::unordered_map<uint64_t, uint8_t> cursorCacheHashToId_;
    std::deque<uint64_t> cursorCacheOrder_;  // least recently used first
    std::map<uint8_t, CachedCursorDefinition> cursorCacheDefById_;
    uint8_t nextCursorCacheId_ = 1;
    std::unordered_map<uint64_t, uint8_t> standardCursorHashes_;
    bool standardCursorHashesBuilt_ = false;

    // The lock poll asks the session over D-Bus, which can take a second and more: it runs on
    // a queue of its own, one poll at a time, so that the cursor keeps its 4 ms pace.
    std::atomic<bool> lockPollPending_ = false;
    base::DispatchQueue lockQueue_;
    // Last, so that it is destroyed first: the tasks it still runs then find what they use.
    base::DispatchQueue cursorQueue_;
};

}  // namespace host
