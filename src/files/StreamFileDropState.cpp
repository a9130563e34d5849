#include "files/StreamFileDropState.h"

namespace files {

StreamFileDropState::StreamFileDropState(QObject* parent) : QObject(parent) {
    dismissTask_.setSingleShot(true);
    dismissTask_.setInterval(kToastLingerMs);
    QObject::connect(&dismissTask_, &QTimer::timeout, this, [this] { setToastVisible(false); });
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

void StreamFileDropState::showToastUntilActivity() {
    setToastVisible(true);
    dismissTask_.stop();
}

void StreamFileDropState::noteTransferActivity(bool hasActive) {
    setToastVisible(true);
    dismissTask_.stop();
    if (!hasActive)
        dismissTask_.start();
}

}  // namespace files
