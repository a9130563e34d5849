#pragma once

#include <memory>

#include <QString>

#include "platform/CursorSource.h"

namespace platform {

// The cursor of an X server (an empty name means $DISPLAY) through XFixes and Xcursor.
//
// The seed is the server's serial of the displayed cursor, as the last cursor notification
// on the source's own connection told it, so an unchanged cursor costs one look at that
// connection and no request. The source connects at its first call, so that the connection
// belongs to the thread that uses it. Without a server, or one without XFixes, there is no
// seed, no current cursor and no named picture.
std::unique_ptr<CursorSource> makeXFixesCursorSource(QString displayName = {});

}  // namespace platform
