#include "platform/linux/X11Connection.h"

#include <map>
#include <mutex>
#include <utility>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>

namespace platform {

namespace {

struct Entry {
    const X11Connection* owner;
    int lastError;
};

// Xlib's error hooks get only the Display; this finds the connection's record. Entries go
// after XCloseDisplay, which may still report errors, so a reused Display address can briefly
// belong to two connections: the newer entry wins and the older one's removal leaves it.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::map<Display*, Entry>& registry() {
    static std::map<Display*, Entry> entries;
    return entries;
}

XIOErrorHandler previousIOErrorHandler = nullptr;

// The I/O error handler is one for the whole process. For other code's connections it does
// what it did before; for ours it returns, so that the connection's exit handler runs.
int onIOError(Display* display) {
    bool ours = false;
    {
        std::lock_guard guard(registryLock());
        ours = registry().contains(display);
    }
    if (!ours && previousIOErrorHandler)
        return previousIOErrorHandler(display);
    return 0;
}

// Returning False tells Xlib the error is handled, before its process-wide error handler.
Bool onWireError(Display* display, XErrorEvent* error, xError*) {
    std::lock_guard guard(registryLock());
    const auto found = registry().find(display);
    if (found != registry().end())
        found->second.lastError = error->error_code;
    return False;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const QString& displayName) {
    static std::once_flag installed;
    std::call_once(installed, [] { previousIOErrorHandler = XSetIOErrorHandler(onIOError); });
    const QByteArray name = displayName.toLocal8Bit();
    Display* display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display)
        return nullptr;
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
    {
        std::lock_guard guard(registryLock());
        registry()[display] = Entry{this, 0};
    }
    XSetIOErrorExitHandler(display, onLost, this);
    for (int code = 1; code < 256; ++code)
        XESetWireToError(display, code, onWireError);
}

X11Connection::~X11Connection() {
    XCloseDisplay(display_);
    std::lock_guard guard(registryLock());
    const auto found = registry().find(display_);
    if (found != registry().end() && found->second.owner == this)
        registry().erase(found);
}

int X11Connection::sync() {
    XSync(display_, False);
    std::lock_guard guard(registryLock());
    const auto found = registry().find(display_);
    if (found == registry().end())
        return 0;
    return std::exchange(found->second.lastError, 0);
}

void X11Connection::onLost(Display*, void* connection) {
    static_cast<X11Connection*>(connection)->lost_ = true;
}

}  // namespace platform
