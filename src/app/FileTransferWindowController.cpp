/*
 * Connects the file-transfer window's state to the application and owns the window, its QML engine
 * and its root view. The state exists from construction on, while the window is built by the first
 * show(), so code that touches window_ outside show() must allow for none. A device change reaches
 * the title through the state's callback. A close request is caught by the event filter and turned
 * into hiding.
 */
#include "app/FileTransferWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "app/FileTransferWindowRules.h"
#include "app/QuorManager.h"
#include "app/WindowRootView.h"
#include "files/FileTransferClientSession.h"

namespace app {

namespace {

constexpr QSize kInitialSize(820, 600);
constexpr QSize kMinimumSize(680, 460);

const char* const kRootViewUrl = "qrc:/qt/qml/Quorix/qml/FileTransfer/FileTransferWindowView.qml";

}  // namespace

FileTransferWindowController::FileTransferWindowController(QuorManager& manager,
                                                           const model::DeviceInfo& initialDevice)
    : manager_(manager) {
    FileTransferWindowState::Sources sources;
    // The lambda holds a guarded pointer because the state may ask for a session after the manager
    // is gone; it then gets none.
    sources.sessionFor = [manager = QPointer(&manager)](const model::DeviceInfo& device) {
        // The application's sessions are the viewer's file channel; a build without one has
        // none.
        return manager ? dynamic_cast<files::FileTransferClientSession*>(
                             manager->fileTransferSession(device))
                       : nullptr;
    };
    sources.remoteDevices = [manager = QPointer(&manager)] {
        return manager ? manager->remoteDevices() : QList<model::DeviceInfo>();
    };
    state_ = std::make_unique<FileTransferWindowState>(std::move(sources), initialDevice);
    QObject::connect(&manager, &QuorManager::remoteDevicesChanged, state_.get(),
                     &FileTransferWindowState::noteDevicesChanged);
    state_->onDeviceChanged = [self = QPointer(this)](const model::DeviceInfo& device) {
        // A device can be selected before the first show(), when there is no window to title;
        // show() sets the title later.
        if (self && self->window_)
            self->setTitle(device.name);
    };
}

FileTransferWindowController::~FileTransferWindowController() {
    // The state is not reset here: as a member it goes after this body, so the views never outlive
    // the object they know as windowState.
    root_.reset();
    engine_.reset();
    window_.reset();
}

void FileTransferWindowController::createWindow() {
    window_ = std::make_unique<QQuickWindow>();
    window_->setMinimumSize(kMinimumSize);
    QRect frame(QPoint(0, 0), kInitialSize);
    // With an available area of 1920 by 1040 at the origin the centre is (959, 519), which puts
    // the top left corner at (550, 220). Without a screen the frame stays at (0, 0).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        frame.moveCenter(screen->availableGeometry().center());
    window_->setGeometry(frame);
    setTitle(state_->selectedDevice().name);

    engine_ = makeViewsEngine();
    root_ = loadRootView(*window_, *engine_, kRootViewUrl,
                         {{QStringLiteral("windowState"), QVariant::fromValue(state_.get())}},
                         "file-transfer window");
    window_->installEventFilter(this);
}

void FileTransferWindowController::setTitle(const QString& deviceName) {
    window_->setTitle(FileTransferWindowRules::windowTitle(deviceName));
}

void FileTransferWindowController::show() {
    if (!window_)
        createWindow();
    setTitle(state_->selectedDevice().name);
    window_->show();
    window_->raise();
    window_->requestActivate();
    files::FileTransferClientSession* session = state_->session();
    // Showing the window again must not disturb a session that is connected or on its way.
    if (session && !session->isConnected() && !session->isConnecting())
        session->connect(false);
}

void FileTransferWindowController::switchDevice(const model::DeviceInfo& device) {
    state_->selectDevice(device);
    // Needed besides the callback, which does not run when the device has the slug already
    // selected.
    if (window_)
        setTitle(device.name);
}

bool FileTransferWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close) {
        // The window stays with its size, place and content; it only goes out of sight.
        event->ignore();
        window_->hide();
        manager_.noteFileTransferWindowClosed();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace app
