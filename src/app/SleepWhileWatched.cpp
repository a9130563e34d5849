/*
 * Holds a sleep inhibitor while something is watched, asking for it on the first change to watched
 * and releasing it on the change back. Grants arrive through a callback, so each change gets a
 * number by which a late grant is recognised.
 */
#include "app/SleepWhileWatched.h"

namespace app {

SleepWhileWatched::SleepWhileWatched(std::shared_ptr<platform::KeepAwake> inhibitor,
                                     std::function<void(const QString&)> warn)
    : inhibitor_(std::move(inhibitor)), warn_(std::move(warn)) {}

SleepWhileWatched::~SleepWhileWatched() {
    setWatched(false);
}

void SleepWhileWatched::setWatched(bool watched) {
    if (!inhibitor_)
        return;
    std::optional<uint32_t> release;
    uint64_t watch = 0;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->watched == watched)
            return;
        state_->watched = watched;
        watch = ++state_->watch;
        release = std::exchange(state_->held, std::nullopt);
    }
    // Done after the mutex is let go, so the inhibitor is never called under it.
    if (release)
        inhibitor_->release(*release);
    if (!watched)
        return;
    // The callback holds shared state instead of this, so it may run after the destructor.
    inhibitor_->acquire(
        QString::fromLatin1(kReason),
        [state = state_, inhibitor = inhibitor_, warn = warn_, watch](std::optional<uint32_t> id) {
            if (!id) {
                if (warn)
                    warn(QStringLiteral("logind grants no sleep inhibitor: this machine may "
                                        "suspend while viewers watch it"));
                return;
            }
            {
                // If watching starts (1), stops (2) and starts again (3), a grant for 1 is
                // released.
                std::lock_guard guard(state->mutex);
                // Granted for this watch, which still goes on.
                if (state->watched && state->watch == watch) {
                    state->held = id;
                    return;
                }
            }
            inhibitor->release(*id);
        });
}

}  // namespace app
