#pragma once

namespace platform {

// Whether another client of the X server of $DISPLAY holds the keyboard, as a screen locker
// does while it shows: a grab of the root window is refused as already grabbed. A grab that
// succeeds is given back at once. False without an X server. Opens a connection of its own for
// the question, so any thread may ask.
bool keyboardHeldByAnotherClient();

}  // namespace platform
