#pragma once

#include <cstdint>
#include <mutex>

namespace host {

// The id of the live virtual display (0: none), written by the virtual display on the main
// thread and read by screen capture from its own threads.
class VirtualDisplayIDStore {
public:
    static VirtualDisplayIDStore& shared();

    uint32_t id() const;
    void setID(uint32_t id);

private:
    mutable std::mutex lock_;
    uint32_t id_ = 0;
};

}  // namespace host
