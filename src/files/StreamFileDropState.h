#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>

namespace files {

// The drop hint and the transfer toast of one stream window. Main thread only.
class StreamFileDropState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isHoveringFiles READ isHoveringFiles WRITE setHoveringFiles NOTIFY changed)
    Q_PROPERTY(int hoveredFileCount READ hoveredFileCount WRITE setHoveredFileCount NOTIFY changed)
    Q_PROPERTY(bool toastVisible READ toastVisible WRITE setToastVisible NOTIFY changed)
public:
    // How long the toast stays once no transfer is active.
    static constexpr std::chrono::milliseconds kToastLinger{6000};

    // Runs a task once on the main thread after a delay; the state checks itself on the task's
    // turn whether it is still the hide it asked for.
    using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    explicit StreamFileDropState(QObject* parent = nullptr);
    ~StreamFileDropState() override;

    // Where the hide is scheduled; Qt's timers until one is set.
    void setSchedule(Schedule schedule);

    bool isHoveringFiles() const { return isHoveringFiles_; }
    void setHoveringFiles(bool hovering);
    int hoveredFileCount() const { return hoveredFileCount_; }
    void setHoveredFileCount(int count);
    bool toastVisible() const { return toastVisible_; }
    void setToastVisible(bool visible);

    // Files were dropped: the toast shows until the next activity schedules its dismissal.
    void showToastUntilActivity();
    // Shows the toast; without active transfers it hides kToastLinger later unless new
    // activity or a dismissal comes first.
    void noteTransferActivity(bool hasActive);
    // Hides the toast now; a pending hide is dropped.
    Q_INVOKABLE void dismissToast();
    bool dismissalPending() const { return dismissalPending_; }

signals:
    void changed();

private:
    void cancelPendingDismissal();

    bool isHoveringFiles_ = false;
    int hoveredFileCount_ = 0;
    bool toastVisible_ = false;
    Schedule schedule_;
    // Each hide asked for has its own number; a later call makes the earlier ones void.
    int dismissalGeneration_ = 0;
    bool dismissalPending_ = false;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace files
