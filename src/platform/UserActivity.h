#pragma once

namespace platform {

// Tells the desktop that someone is using it, as local input would: the screen saver's idle
// time starts again and a blanked screen wakes. Returns at once; nothing is reported back.
void declareUserActivity();

}  // namespace platform
