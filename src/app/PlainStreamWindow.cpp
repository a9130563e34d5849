#include "app/PlainStreamWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "app/StreamWindowInput.h"
#include "app/WindowRootView.h"
#include "base/MainQueue.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerWindow/StreamWindowState.h"

namespace app {

namespace {

// A window asked to go full screen before it is mapped would come up at its plain size.
constexpr int kFullScreenDelayMs = 300;

const char* const kRootViewUrl = "qrc:/qt/qml/Quorix/qml/StreamWindow/StreamRootView.qml";

}  // namespace

PlainStreamWindow::PlainStreamWindow(StreamViewerRequest request,
                                     viewer::StreamViewerController::Environment environment,
                                     model::ConfigPaths paths)
    : device_(request.device),
      onClosed_(std::move(request.onClosed)),
      renderer_(std::make_shared<viewer::OpenGLVideoRenderer>()),
      placements_(std::move(paths)) {
    environment.renderer = renderer_;
    environment.log = std::move(request.log);
    controller_ = std::make_unique<viewer::StreamViewerController>(
        request.device, request.initialTransport, std::move(request.resolveRoute),
        request.fileTransferSession, std::move(request.onOpenFileTransfer),
        std::move(request.onFallbackVNC), [] {}, std::move(environment));
}

PlainStreamWindow::~PlainStreamWindow() {
    controller_->closeSession();
    input_.reset();
    video_.reset();
    root_.reset();
    engine_.reset();
    window_.reset();
    state_.reset();
}

void PlainStreamWindow::createWindow() {
    window_ = std::make_unique<QQuickWindow>();
    window_->setTitle(device_.name + QStringLiteral(" · Quorix Stream"));
    window_->setMinimumSize(QSize(static_cast<int>(viewer::kMinimumWindowWidth),
                                  static_cast<int>(viewer::kMinimumWindowHeight)));
    window_->setGeometry(placements_.initialGeometry(device_.slug));
    state_ = std::make_unique<viewer::StreamWindowState>(controller_.get(), [this] { maximize(); });

    loadViews();
    video_ = std::make_unique<viewer::StreamVideoItem>();
    video_->setParentItem(stage_);
    video_->setZ(0);
    fitVideo();
    if (stage_ != window_->contentItem()) {
        QObject::connect(stage_, &QQuickItem::widthChanged, this, [this] { fitVideo(); });
        QObject::connect(stage_, &QQuickItem::heightChanged, this, [this] { fitVideo(); });
    }
    QObject::connect(window_.get(), &QWindow::widthChanged, this, [this] {
        fitVideo();
        recordPlacement();
    });
    QObject::connect(window_.get(), &QWindow::heightChanged, this, [this] {
        fitVideo();
        recordPlacement();
    });
    QObject::connect(window_.get(), &QWindow::xChanged, this, [this] { recordPlacement(); });
    QObject::connect(window_.get(), &QWindow::yChanged, this, [this] { recordPlacement(); });
    window_->installEventFilter(this);
    renderer_->attachItem(video_.get());
    video_->setController(controller_.get());
    input_ = std::make_unique<StreamWindowInput>(*window_, *video_, *controller_);
    // The toolbar's capture symbol shows whether the keyboard is held, which the input settles
    // on the same changes first.
    const auto syncTap = [this] { state_->setSystemShortcutTapActive(input_->grabHeld()); };
    QObject::connect(controller_.get(), &viewer::StreamViewerController::stateChanged, this,
                     syncTap);
    QObject::connect(window_.get(), &QWindow::activeChanged, this, syncTap);
}

void PlainStreamWindow::loadViews() {
    stage_ = window_->contentItem();
    engine_ = makeViewsEngine();
    // A program without the views' module shows the bare picture.
    root_ = loadRootView(*window_, *engine_, kRootViewUrl,
                         {{QStringLiteral("stream"), QVariant::fromValue(state_.get())}},
                         "stream window");
    if (!root_)
        return;
    if (QQuickItem* stage = root_->findChild<QQuickItem*>(QStringLiteral("stage")))
        stage_ = stage;
}

QRectF PlainStreamWindow::videoRect() const {
    if (!video_)
        return {};
    return video_->mapRectToScene(QRectF(QPointF(0, 0), video_->size()));
}

void PlainStreamWindow::maximize() {
    if (!window_)
        return;
    QScreen* screen = window_->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame fills the area; the window inside it is smaller by the decorations.
    window_->setGeometry(screen->availableGeometry().marginsRemoved(window_->frameMargins()));
    placements_.record(*window_, device_.slug);
}

void PlainStreamWindow::recordPlacement() {
    // A move or resize changes x, y, width and height one signal at a time: the placement is
    // written once, after all of them.
    if (placementPending_)
        return;
    placementPending_ = true;
    QTimer::singleShot(0, this, [this] {
        placementPending_ = false;
        if (!closing_ && window_->isVisible())
            placements_.record(*window_, device_.slug);
    });
}

void PlainStreamWindow::fitVideo() {
    video_->setSize(stage_ == window_->contentItem() ? QSizeF(window_->size()) : stage_->size());
}

void PlainStreamWindow::show() {
    const bool first = !window_;
    if (first)
        createWindow();
    // The rectangle of a maximised window, and of a first one, is its screen's available area,
    // which would put the title bar above the screen; the window manager maximises it within the
    // area instead.
    if (first && placements_.opensMaximized(device_.slug))
        window_->showMaximized();
    else
        window_->show();
    window_->raise();
    window_->requestActivate();
    if (first)
        controller_->connect(false);
}

bool PlainStreamWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close)
        windowClosed();
    return QObject::eventFilter(watched, event);
}

void PlainStreamWindow::windowClosed() {
    if (closing_)
        return;
    placements_.record(*window_, device_.slug);
    closing_ = true;
    input_->windowClosing();
    controller_->closeSession();
    // The registry destroys this window in its callback, which must not run inside the
    // window's own close handling.
    base::mainQueue().async([onClosed = onClosed_] { onClosed(); });
}

model::StreamTransportMode PlainStreamWindow::selectedTransport() const {
    return controller_->selectedTransport();
}

void PlainStreamWindow::setSelectedTransport(model::StreamTransportMode mode) {
    controller_->setSelectedTransport(mode);
}

void PlainStreamWindow::connect(bool isAutoReconnect) {
    controller_->connect(isAutoReconnect);
}

viewer::RestoredStreamSession PlainStreamWindow::snapshotForUpdateRelaunch() {
    if (window_ && window_->isVisible())
        placements_.record(*window_, device_.slug);
    return controller_->snapshotForUpdateRelaunch(window_ &&
                                                  window_->visibility() == QWindow::FullScreen);
}

void PlainStreamWindow::applyRestoredSettings(const viewer::RestoredStreamSession& session) {
    controller_->applyRestoredSettings(session);
    if (session.wasFullScreen && window_) {
        QTimer::singleShot(kFullScreenDelayMs, window_.get(),
                           [window = QPointer<QQuickWindow>(window_.get())] {
                               if (window)
                                   window->showFullScreen();
                           });
    }
}

}  // namespace app
