#include "platform/HostPermissions.h"

#include "platform/linux/X11Connection.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

namespace platform {

// The same questions that capture and input injection ask before they start, so that a granted
// permission means they can.
HostPermissions probeHostPermissions() {
    const auto connection = X11Connection::open(QString());
    if (!connection)
        return {};
    Display* display = connection->display();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    const bool sharedMemory = XShmQueryExtension(display);
    const bool damage = XDamageQueryExtension(display, &eventBase, &errorBase);
    const bool xtest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    if (connection->lost())
        return {};
    return {.screenRecording = sharedMemory && damage, .accessibility = xtest};
}

}  // namespace platform
