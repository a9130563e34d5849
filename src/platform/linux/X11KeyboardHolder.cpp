/*
 * Tells whether another client holds the keyboard by trying to grab it on a connection of its own:
 * AlreadyGrabbed means yes, while a grab that succeeds is undone at once.
 */
#include "platform/KeyboardHolder.h"

#include "platform/linux/X11Connection.h"

namespace platform {

bool keyboardHeldByAnotherClient() {
    const auto connection = X11Connection::open({});
    if (!connection)
        return false;
    Display* display = connection->display();
    const int status = XGrabKeyboard(display, connection->root(), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        connection->sync();
    }
    return status == AlreadyGrabbed;
}

}  // namespace platform
