/*
 * Holds the hover and toast state of a stream window and emits one shared changed() signal, only
 * when a value really differs. Transfer activity shows the toast and, once nothing is active,
 * hands a delayed hide to the schedule. A generation number tells that hide whether a later call
 * has overtaken it.
 */
#include "files/StreamFileDropState.h"

#include <QTimer>

namespace files {

StreamFileDropState::StreamFileDropState(QObject* parent) : QObject(parent) {
    schedule_ = [this](std::chrono::milliseconds delay, std::function<void()> task) {
        QTimer::singleShot(delay, this, std::move(task));
    };
}

StreamFileDropState::~StreamFileDropState() = default;

void StreamFileDropState::setSchedule(Schedule schedule) {
    schedule_ = std::move(schedule);
}

void StreamFileDropState::setHoveringFiles(bool hovering) {
    if (isHoveringFiles_ == hovering)
        return;
    isHoveringFiles_ = hovering;
    emit changed();
}

void StreamFileDropState::setHoveredFileCount(int count) {
    if (hoveredFileCount_ == count)
        return;
    hoveredFileCount_ = count;
    emit changed();
}

void StreamFileDropState::setToastVisible(bool visible) {
    if (toastVisible_ == visible)
        return;
    toastVisible_ = visible;
    emit changed();
}

void StreamFileDropState::cancelPendingDismissal() {
    ++dismissalGeneration_;
    dismissalPending_ = false;
}

void StreamFileDropState::showToastUntilActivity() {
    cancelPendingDismissal();
    setToastVisible(true);
}

void StreamFileDropState::noteTransferActivity(bool hasActive) {
    cancelPendingDismissal();
    setToastVisible(true);
    if (hasActive)
        return;
    dismissalPending_ = true;
    schedule_(kToastLinger,
              [this, life = std::weak_ptr<int>(life_), generation = dismissalGeneration_] {
                  // The lifetime is tested first, since a custom schedule may run the task after
                  // this object is gone. If one idle report captured 1 and a second raised the
                  // number to 2, the first task returns here and the second hides the toast.
                  if (!life.lock() || generation != dismissalGeneration_)
                      return;
                  dismissalPending_ = false;
                  setToastVisible(false);
              });
}

void StreamFileDropState::dismissToast() {
    cancelPendingDismissal();
    setToastVisible(false);
}

}  // namespace files
