/*
 * Watches the system cursor and turns each change into the smallest packet the viewers can use. A
 * timer tick compares the source's seed, then a hash of the picture, and only a change that passes
 * both goes on to applyCursorChange, which tries a standard id, then a cache reference, then a
 * full picture. Cursor and cache state belongs to cursorQueue_, so public calls post tasks there
 * instead of touching it. Lock polling goes through lockQueue_ and shares only an atomic flag and
 * host_ with the rest.
 */
#include "host/CursorChannel.h"

#include <algorithm>
#include <array>
#include <bit>

#include <QBuffer>
#include <QByteArray>

#include "stream/StreamPacketsFromHost.h"

namespace host {

namespace {

// The standard cursors a version-3 viewer draws from its own set, by id, each with the names
// that the cursor themes and the core cursor font know it by. "hand1" is left out: themes
// draw it as the open hand, the core font as a pointing hand. The disappearing item has no
// counterpart here; the pirate, which stands for "this goes away", takes its id.
struct StandardCursor {
    uint8_t id;
    // Unused places are null, so loops over the names have to test for that.
    std::array<const char*, 4> names;
};

// The order matters where themes draw two of these cursors alike: the hash table built from this
// list keeps the id that comes first.
constexpr std::array<StandardCursor, 18> kStandardCursorCatalog{{
    {1, {"left_ptr", "default", "arrow", "top_left_arrow"}},
    {2, {"xterm", "text", "ibeam"}},
    {3, {"hand2", "pointer", "hand"}},
    {4, {"openhand", "grab"}},
    {5, {"closedhand", "grabbing"}},
    {6, {"crosshair", "cross"}},
    {7, {"sb_h_double_arrow", "ew-resize", "col-resize", "h_double_arrow"}},
    {8, {"sb_v_double_arrow", "ns-resize", "row-resize", "v_double_arrow"}},
    {9, {"left_side", "w-resize"}},
    {10, {"right_side", "e-resize"}},
    {11, {"top_side", "n-resize"}},
    {12, {"bottom_side", "s-resize"}},
    {13, {"not-allowed", "crossed_circle", "no-drop"}},
    {14, {"copy", "dnd-copy"}},
    {15, {"alias", "dnd-link"}},
    {16, {"context-menu"}},
    {17, {"vertical-text"}},
    {18, {"pirate"}},
}};

std::optional<uint8_t> standardCursorIdForName(const QString& name) {
    if (name.isEmpty())
        return std::nullopt;
    for (const StandardCursor& cursor : kStandardCursorCatalog)
        for (const char* known : cursor.names)
            if (known && name == QLatin1String(known))
                return cursor.id;
    return std::nullopt;
}

// Larger cursors are not sent; the smaller ones are drawn at twice their size, so that they
// stay sharp on a viewer's high-density screen.
constexpr int kMaxCursorPoints = 256;
constexpr int kDoubledCursorPoints = 96;

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;

// 64-bit FNV-1a over the hot spot and size, then over the pixels eight bytes at a time.
uint64_t cursorHash(float hotX, float hotY, float width, float height, const QImage& bitmap) {
    // The multiplications are meant to wrap modulo 2^64. Hot spot and size are mixed in so that
    // equal pixels with another hot spot count as another cursor.
    uint64_t hash = kFnvOffsetBasis;
    const auto mixByte = [&hash](uint8_t byte) { hash = (hash ^ byte) * kFnvPrime; };
    for (const float value : {hotX, hotY, width, height}) {
        const auto bits = std::bit_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8)
            mixByte(static_cast<uint8_t>(bits >> shift));
    }
    const uint8_t* bytes = bitmap.constBits();
    const size_t count = static_cast<size_t>(bitmap.bytesPerLine()) * bitmap.height();
    size_t at = 0;
    for (; at + 8 <= count; at += 8) {
        uint64_t word = 0;
        // Byte 7 goes in first and ends up on top, which makes the word little-endian on every
        // machine.
        for (int i = 7; i >= 0; --i)
            word = (word << 8) | bytes[at + i];
        hash = (hash ^ word) * kFnvPrime;
    }
    // Rows are multiples of four bytes, so either nothing or four bytes remain: an undoubled 97 x
    // 97 picture has 37,636 bytes, which is 4,704 words and four bytes.
    for (; at < count; ++at)
        mixByte(bytes[at]);
    return hash;
}

std::optional<std::vector<uint8_t>> encodePng(const QImage& bitmap) {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!bitmap.save(&buffer, "PNG"))
        return std::nullopt;
    return std::vector<uint8_t>(encoded.begin(), encoded.end());
}

}  // namespace

// A first sequence number of 0 is turned into 1, in line with takeCursorSeq, which leaves 0 out
// when it wraps.
CursorChannel::CursorChannel(Host host, std::shared_ptr<platform::CursorSource> source,
                             base::Clock& clock, uint32_t firstCursorSeq)
    : host_(std::move(host)),
      source_(std::move(source)),
      nextCursorSeq_(firstCursorSeq == 0 ? 1 : firstCursorSeq),
      lockQueue_(QStringLiteral("com.quorix.hostlock"), clock),
      cursorQueue_(QStringLiteral("com.quorix.hostcursor"), clock) {}

CursorChannel::~CursorChannel() {
    // The timer must go before its queue; tasks still queued then run against live state.
    cursorQueue_.sync([this] { cursorTimer_.reset(); });
    // A lock poll may still be running and uses this object. With the timer gone no tick can queue
    // another, so waiting once is enough.
    lockQueue_.sync([] {});
}

void CursorChannel::startCursorPolling() {
    host_.clipboardStart();
    cursorQueue_.async([this] {
        if (cursorTimer_)
            return;
        // Has to come before the first tick, or a standard cursor without a known name would go
        // out as a picture.
        ensureStandardCursorHashesBuilt();
        cursorTimer_ =
            std::make_unique<base::TimerSource>(cursorQueue_, kTickInterval, [this] { tick(); });
        // The first tick runs at once, the timer's one interval later and on from there.
        cursorTimer_->start();
        tick();
    });
}

// The sequence number, the tick count and the standard cursor hashes survive a stop, so a later
// start goes on counting and need not draw the catalog again.
void CursorChannel::stopCursorPolling() {
    cursorQueue_.async([this] {
        cursorTimer_.reset();
        cursorProbePending_ = false;
        lastCursorSeed_ = kNoCursorSeed;
        hasLastCursorHash_ = false;
        emptyCursorCache();
        host_.setLatestCursorPacket(std::nullopt);
    });
}

void CursorChannel::scheduleFastCursorProbe() {
    cursorQueue_.async([this] {
        // Requests that arrive while a probe is waiting are merged into it, so a burst of calls
        // costs one extra poll.
        if (!cursorTimer_ || cursorProbePending_)
            return;
        cursorProbePending_ = true;
        cursorQueue_.asyncAfter(kFastProbeDelay, [this] {
            cursorProbePending_ = false;
            // A probe that outlived the timer would bring back the cursor that stopping forgot.
            if (cursorTimer_)
                pollSystemCursorOnCursorQueue(false);
        });
    });
}

void CursorChannel::resetCursorCacheAsync(bool forceRepoll) {
    cursorQueue_.async([this, forceRepoll] {
        // Forgetting both the seed and the hash lets the next ordinary tick send the current
        // cursor again even without forceRepoll. The forced poll does so at once and needs no
        // running timer.
        lastCursorSeed_ = kNoCursorSeed;
        hasLastCursorHash_ = false;
        emptyCursorCache();
        if (forceRepoll)
            pollSystemCursorOnCursorQueue(true);
    });
}

void CursorChannel::resendCachedCursorDefinition(uint8_t cacheId, SendFn reply) {
    cursorQueue_.async([this, cacheId, reply = std::move(reply)] {
        const auto found = cursorCacheDefById_.find(cacheId);
        if (found == cursorCacheDefById_.end()) {
            // The forced poll goes through applyCursorChange and so reaches all subscribers, not
            // just reply. The current cursor need not be the one that was asked for.
            pollSystemCursorOnCursorQueue(true);
            return;
        }
        // Only the version-3 packet carries the number, but one is used up for a legacy viewer
        // too. Resending leaves the entry's place in the eviction order as it was.
        const uint32_t seq = takeCursorSeq();
        const CachedCursorDefinition& definition = found->second;
        const stream::CursorPicture picture{.hotX = definition.hotX,
                                            .hotY = definition.hotY,
                                            .width = definition.ptW,
                                            .height = definition.ptH,
                                            .png = definition.png};
        if (host_.clientSupport().cursorV3)
            reply(stream::buildCursorDefinition(seq, cacheId, picture));
        else
            reply(stream::buildLegacyCursorDefinition(cacheId, picture));
    });
}

void CursorChannel::waitUntilIdle() {
    // The cursor queue comes first because its ticks hand work to the lock queue; the other way
    // round, a poll queued by a last tick would be missed.
    cursorQueue_.sync([] {});
    lockQueue_.sync([] {});
}

void CursorChannel::tick() {
    // Counted before the tests, so the first lock poll comes at tick 250, about one second after
    // the start, and the first clipboard poll at tick 62, about 248 ms after it.
    ++lockPollTick_;
    // A poll still under way when the next is due: the next is left out.
    if (lockPollTick_ % kLockPollTicks == 0 && !lockPollPending_.exchange(true)) {
        lockQueue_.async([this] {
            pollLockState();
            // Cleared on the lock queue once the poll is done, while tick() sets it on the cursor
            // queue; hence the atomic.
            lockPollPending_ = false;
        });
    }
    if (lockPollTick_ % kClipboardPollTicks == 0)
        host_.clipboardTick();
    pollSystemCursorOnCursorQueue(false);
}

// Runs on lockQueue_, so it must not touch the members kept for the cursor queue. The exchange
// stores the new state and returns the old one in one step, and an unchanged state sends nothing.
void CursorChannel::pollLockState() {
    const bool locked = host_.isScreenLocked();
    if (host_.exchangeReportedLocked(locked) == locked)
        return;
    host_.broadcast(stream::buildLockState({.locked = locked,
                                            .hasHostCredential = host_.hasHostCredential(),
                                            .status = stream::UnlockStatus::none}));
    // Capture of a locked screen shows the lock screen at best; it starts afresh on unlocking.
    if (!locked && host_.hasStreamSubscribers())
        host_.restartCapture();
}

void CursorChannel::pollSystemCursorOnCursorQueue(bool force) {
    // Without a seed the picture is read and hashed on every poll, and the hash alone keeps an
    // unchanged cursor from being sent again.
    if (const auto seed = source_->seed()) {
        if (!force && *seed == lastCursorSeed_)
            return;
        // Stored before the picture is read, so that a seed that moves on during the reading still
        // differs at the next poll. If the picture turns out unusable, it is not read again until
        // the seed changes or a poll is forced.
        lastCursorSeed_ = *seed;
    }
    std::optional<CursorSnapshot> snapshot;
    if (const auto cursor = source_->currentCursor())
        snapshot = snapshotCursor(*cursor);
    applyCursorChange(std::move(snapshot), force);
}

std::optional<CursorChannel::CursorSnapshot> CursorChannel::snapshotCursor(
    const platform::CursorImage& cursor) {
    const int w = cursor.width;
    const int h = cursor.height;
    // The pixel count must match exactly, because the QImage below reads w * 4 bytes for each row
    // straight from this buffer without a copy.
    if (w <= 0 || w > kMaxCursorPoints || h <= 0 || h > kMaxCursorPoints ||
        cursor.pixels.size() != static_cast<size_t>(w) * h)
        return std::nullopt;
    // Points are whole pixels here, so the scaled size needs no rounding.
    const int scale = std::max(w, h) > kDoubledCursorPoints ? 1 : 2;
    const QImage picture(reinterpret_cast<const uchar*>(cursor.pixels.data()), w, h, w * 4,
                         QImage::Format_ARGB32_Premultiplied);
    // Scaled while premultiplied, so that transparent pixels lend no colour to their
    // neighbours; stored straight, as PNG keeps it.
    const QImage bitmap = (scale == 1 ? picture
                                      : picture.scaled(w * scale, h * scale, Qt::IgnoreAspectRatio,
                                                       Qt::SmoothTransformation))
                              .convertToFormat(QImage::Format_RGBA8888);
    if (bitmap.isNull())
        return std::nullopt;
    CursorSnapshot snapshot{.hotX = static_cast<float>(cursor.hotX),
                            .hotY = static_cast<float>(cursor.hotY),
                            .ptW = static_cast<float>(w),
                            .ptH = static_cast<float>(h),
                            .rep = bitmap,
                            .rawHash = 0,
                            .name = cursor.name};
    // Theme pictures for the standard cursors pass through this same function, so equal sources
    // give equal hashes. A change to the scaling or the format affects both sides alike.
    snapshot.rawHash =
        cursorHash(snapshot.hotX, snapshot.hotY, snapshot.ptW, snapshot.ptH, snapshot.rep);
    return snapshot;
}

void CursorChannel::applyCursorChange(std::optional<CursorSnapshot> snapshot, bool force) {
    if (!snapshot)
        return;
    const uint64_t hash = snapshot->rawHash;
    if (!force && hasLastCursorHash_ && hash == lastCursorHash_)
        return;
    // Recorded before any packet is chosen, so each of the paths below counts as having dealt with
    // this cursor.
    lastCursorHash_ = hash;
    hasLastCursorHash_ = true;

    const stream::ClientSupport support = host_.clientSupport();
    const bool v3 = support.cursorV3;
    const bool cache = support.cursorCache;
    const uint32_t seq = takeCursorSeq();

    if (v3) {
        // A standard cursor takes no place in the cache, so it never pushes out a picture.
        if (const auto standardId = standardCursorId(*snapshot)) {
            const auto packet = stream::buildStandardCursor(seq, *standardId);
            host_.setLatestCursorPacket(packet);
            host_.broadcast(packet);
            return;
        }
    }
    if (v3 || cache) {
        const auto cached = cursorCacheHashToId_.find(hash);
        if (cached != cursorCacheHashToId_.end()) {
            // Moves the hash to the back as the most recently used. The map and the deque hold the
            // same hashes, so the search finds it.
            cursorCacheOrder_.erase(
                std::find(cursorCacheOrder_.begin(), cursorCacheOrder_.end(), hash));
            cursorCacheOrder_.push_back(hash);
            if (v3) {
                const auto packet = stream::buildCachedCursorRef(seq, cached->second);
                host_.setLatestCursorPacket(packet);
                host_.broadcast(packet);
            } else {
                host_.broadcast(stream::buildLegacyCachedCursorRef(cached->second));
            }
            return;
        }
    }

    // The hash stays remembered when encoding fails, so the same cursor is not tried again.
    auto png = encodePng(snapshot->rep);
    if (!png)
        return;
    const stream::CursorPicture picture{.hotX = snapshot->hotX,
                                        .hotY = snapshot->hotY,
                                        .width = snapshot->ptW,
                                        .height = snapshot->ptH,
                                        .png = *png};
    auto image = stream::buildCursorImage(picture);
    // A viewer with neither capability gets the whole picture on every change, and nothing is
    // cached for it.
    if (!v3 && !cache) {
        host_.setLatestCursorPacket(image);
        host_.broadcast(image);
        return;
    }

    const uint8_t id = addCacheEntry(hash, {.hotX = snapshot->hotX,
                                            .hotY = snapshot->hotY,
                                            .ptW = snapshot->ptW,
                                            .ptH = snapshot->ptH,
                                            .png = *png});
    if (v3) {
        const auto packet = stream::buildCursorDefinition(seq, id, picture);
        host_.setLatestCursorPacket(packet);
        host_.broadcast(packet);
    } else {
        // A viewer that joins later has an empty cache, so it is replayed the bare picture.
        host_.setLatestCursorPacket(std::move(image));
        host_.broadcast(stream::buildLegacyCursorDefinition(id, picture));
    }
}

std::optional<uint8_t> CursorChannel::standardCursorId(const CursorSnapshot& snapshot) const {
    // The name decides first; the picture hash catches cursors whose name is empty or not in the
    // catalog.
    if (const auto byName = standardCursorIdForName(snapshot.name))
        return byName;
    const auto found = standardCursorHashes_.find(snapshot.rawHash);
    if (found == standardCursorHashes_.end())
        return std::nullopt;
    return found->second;
}

// Expects a hash that is not cached yet; a second entry for the same hash would put it into the
// order twice. The first 64 pictures get ids 1 to 64. The 65th evicts the least recently used one
// and takes over its id, so viewers never need more than 64 places.
uint8_t CursorChannel::addCacheEntry(uint64_t hash, CachedCursorDefinition definition) {
    uint8_t id = nextCursorCacheId_;
    if (cursorCacheOrder_.size() < kCursorCacheCapacity) {
        nextCursorCacheId_ = id == 255 ? 1 : id + 1;
    } else {
        const uint64_t evicted = cursorCacheOrder_.front();
        cursorCacheOrder_.pop_front();
        const auto found = cursorCacheHashToId_.find(evicted);
        if (found != cursorCacheHashToId_.end()) {
            id = found->second;
            cursorCacheHashToId_.erase(found);
        }
    }
    cursorCacheHashToId_[hash] = id;
    cursorCacheOrder_.push_back(hash);
    // Overwrites the evicted picture's definition when the id is reused, which is why eviction
    // does not erase it separately.
    cursorCacheDefById_[id] = std::move(definition);
    return id;
}

void CursorChannel::ensureStandardCursorHashesBuilt() {
    if (standardCursorHashesBuilt_)
        return;
    // Set before the work, so the catalog is drawn once in the channel's lifetime, even when the
    // source yields no pictures.
    standardCursorHashesBuilt_ = true;
    std::unordered_map<uint64_t, uint8_t> hashes;
    for (const StandardCursor& cursor : kStandardCursorCatalog)
        for (const char* name : cursor.names) {
            if (!name)
                continue;
            for (const auto& image : source_->namedCursorImages(QLatin1String(name)))
                if (const auto snapshot = snapshotCursor(image))
                    // A picture two names share stays with the first id.
                    hashes.try_emplace(snapshot->rawHash, cursor.id);
        }
    standardCursorHashes_ = std::move(hashes);
}

uint32_t CursorChannel::takeCursorSeq() {
    const uint32_t seq = nextCursorSeq_;
    // After 0xFFFFFFFF comes 1, so 0 is never handed out.
    nextCursorSeq_ = seq == 0xFFFFFFFF ? 1 : seq + 1;
    return seq;
}

// The three containers and the next id are reset together: a hash left behind would point to an id
// without a definition, or to one since given to another picture.
void CursorChannel::emptyCursorCache() {
    cursorCacheHashToId_.clear();
    cursorCacheOrder_.clear();
    cursorCacheDefById_.clear();
    nextCursorCacheId_ = 1;
}

}  // namespace host
