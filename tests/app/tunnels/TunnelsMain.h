#pragma once

namespace tunnelstest {

// Whether this program runs in a network namespace of its own, where the fixed ports are free.
bool inOwnNetwork();

}  // namespace tunnelstest
