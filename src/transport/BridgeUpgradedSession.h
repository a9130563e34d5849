#pragma once

namespace transport {

// A connection the bridge upgraded to a WebSocket and handed to one of its session kinds. The
// bridge keeps it until its close callback runs, and ends it when sharing stops or the
// passphrase or slug changes.
class BridgeUpgradedSession {
public:
    virtual ~BridgeUpgradedSession() = default;

    virtual void start() = 0;
    // Ends the session once; later calls do nothing.
    virtual void shutdown() = 0;
};

}  // namespace transport
