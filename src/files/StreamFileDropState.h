#pragma once

#include <QObject>
#include <QTimer>

namespace files {

// The drop hint and the transfer toast of one stream window. Main thread only.
class StreamFileDropState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isHoveringFiles READ isHoveringFiles WRITE setHoveringFiles NOTIFY changed)
    Q_PROPERTY(int hoveredFileCount READ hoveredFileCount WRITE setHoveredFileCount NOTIFY changed)
    Q_PROPERTY(bool toastVisible READ toastVisible WRITE setToastVisible NOTIFY changed)
public:
    // How long the toast stays once no transfer is active.
    static constexpr int kToastLingerMs = 6000;

    explicit StreamFileDropState(QObject* parent = nullptr);

    bool isHoveringFiles() const { return isHoveringFiles_; }
    void setHoveringFiles(bool hovering);
    int hoveredFileCount() const { return hoveredFileCount_; }
    void setHoveredFileCount(int count);
    bool toastVisible() const { return toastVisible_; }
    void setToastVisible(bool visible);

    // Files were dropped: the toast shows until the next activity schedules its dismissal.
    void showToastUntilActivity();
    // Shows the toast; without active transfers it hides kToastLingerMs later unless new
    // activity comes first.
    void noteTransferActivity(bool hasActive);
    bool dismissalPending() const { return dismissTask_.isActive(); }

signals:
    void changed();

private:
    bool isHoveringFiles_ = false;
    int hoveredFileCount_ = 0;
    bool toastVisible_ = false;
    QTimer dismissTask_;
};

}  // namespace files
