#pragma once

namespace platform {

// What the host may do with this desktop. X11 has no per-application grants: whatever the X
// server offers, every client of it may use.
struct HostPermissions {
    bool screenRecording = false;  // the X server of $DISPLAY offers MIT-SHM and DAMAGE
    bool accessibility = false;    // it offers XTEST
    bool operator==(const HostPermissions&) const = default;
};

// Opens its own connection to the X server of $DISPLAY and closes it again; both false without
// an X server. Blocks its caller briefly; never call it on the main thread.
HostPermissions probeHostPermissions();

}  // namespace platform
