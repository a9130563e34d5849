#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace transport {

// The frames under reassembly, each bound to the signature that the first datagram of its id
// carried. Shards carry no MAC, so a datagram whose signature differs is never taken into a
// frame begun by another: it starts a candidate of its own beside it, and whichever candidate
// opens is the frame. An id keeps a few candidates and the table a bounded number; room for a
// new one is made by dropping the candidate that holds the fewest datagrams, the oldest of
// those first, so that a stranger's single forged datagrams give way before a frame in
// progress, which soon holds several.
//
// Entry needs `firstArrival` and `int held() const`.
template <typename Signature, typename Entry>
class FrameCandidates {
public:
    struct Candidate {
        Signature signature;
        Entry entry;
    };

    // Told of each candidate dropped to make room, before it goes.
    using DropHandler = std::function<void(uint32_t id, const Entry& entry)>;

    FrameCandidates(size_t perId, size_t total, DropHandler onDrop = nullptr)
        : perId_(perId), total_(total), onDrop_(std::move(onDrop)) {}

    Entry* find(uint32_t id, const Signature& signature) {
        auto it = byId_.find(id);
        if (it == byId_.end())
            return nullptr;
        for (Candidate& c : it->second)
            if (c.signature == signature)
                return &c.entry;
        return nullptr;
    }

    // The entry of this id and signature; `fresh` becomes it when there is none yet.
    Entry& findOrAdd(uint32_t id, const Signature& signature, Entry fresh) {
        if (Entry* found = find(id, signature))
            return *found;
        if (auto it = byId_.find(id); it != byId_.end() && it->second.size() >= perId_)
            dropWeakest(it);
        else if (size_ >= total_)
            dropWeakest(byId_.end());
        std::vector<Candidate>& list = byId_[id];
        list.push_back({signature, std::move(fresh)});
        ++size_;
        return list.back().entry;
    }

    // Removes the candidate, which must be there, and hands back its entry.
    Entry take(uint32_t id, const Signature& signature) {
        Entry entry = std::move(*find(id, signature));
        erase(id, signature);
        return entry;
    }

    void erase(uint32_t id, const Signature& signature) {
        auto it = byId_.find(id);
        if (it == byId_.end())
            return;
        const size_t before = it->second.size();
        std::erase_if(it->second, [&](const Candidate& c) { return c.signature == signature; });
        size_ -= before - it->second.size();
        if (it->second.empty())
            byId_.erase(it);
    }

    // Every candidate of the id: one of them has opened, the others were not the host's.
    void eraseId(uint32_t id) {
        if (auto it = byId_.find(id); it != byId_.end()) {
            size_ -= it->second.size();
            byId_.erase(it);
        }
    }

    // pred(id, candidate) for each candidate, in id order; true removes it.
    template <typename Pred>
    void eraseIf(Pred pred) {
        for (auto it = byId_.begin(); it != byId_.end();) {
            const size_t before = it->second.size();
            std::erase_if(it->second, [&](Candidate& c) { return pred(it->first, c); });
            size_ -= before - it->second.size();
            it = it->second.empty() ? byId_.erase(it) : std::next(it);
        }
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

private:
    using Map = std::map<uint32_t, std::vector<Candidate>>;

    // Within one id, or across the table when `within` is the end.
    void dropWeakest(typename Map::iterator within) {
        typename Map::iterator weakestId = byId_.end();
        size_t weakest = 0;
        const auto weaker = [](const Candidate& a, const Candidate& b) {
            if (a.entry.held() != b.entry.held())
                return a.entry.held() < b.entry.held();
            return a.entry.firstArrival < b.entry.firstArrival;
        };
        const auto scan = [&](typename Map::iterator it) {
            for (size_t i = 0; i < it->second.size(); ++i)
                if (weakestId == byId_.end() || weaker(it->second[i], weakestId->second[weakest])) {
                    weakestId = it;
                    weakest = i;
                }
        };
        if (within != byId_.end())
            scan(within);
        else
            for (auto it = byId_.begin(); it != byId_.end(); ++it)
                scan(it);
        if (weakestId == byId_.end())
            return;
        if (onDrop_)
            onDrop_(weakestId->first, weakestId->second[weakest].entry);
        weakestId->second.erase(weakestId->second.begin() + static_cast<std::ptrdiff_t>(weakest));
        --size_;
        if (weakestId->second.empty())
            byId_.erase(weakestId);
    }

    const size_t perId_;
    const size_t total_;
    const DropHandler onDrop_;
    Map byId_;
    size_t size_ = 0;
};

}  // namespace transport
