#include "host/VirtualDisplayIDStore.h"

namespace host {

VirtualDisplayIDStore& VirtualDisplayIDStore::shared() {
    // Leaked on purpose: capture threads may still read it while static destructors run.
    static VirtualDisplayIDStore* store = new VirtualDisplayIDStore;
    return *store;
}

uint32_t VirtualDisplayIDStore::id() const {
    std::lock_guard guard(lock_);
    return id_;
}

void VirtualDisplayIDStore::setID(uint32_t id) {
    std::lock_guard guard(lock_);
    id_ = id;
}

}  // namespace host
