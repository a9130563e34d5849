/*
 * Draws four random bytes at a time until they form a non-zero number.
 */
#include "transport/UdpClientSessionId.h"

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace transport {

uint32_t randomSessionId() {
    for (;;) {
        const uint32_t id = base::readU32BE(base::randomBytes(4));
        if (id != 0)
            return id;
    }
}

}  // namespace transport
