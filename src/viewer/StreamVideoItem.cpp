/*
 * Shows the remote picture in a Qt Quick scene and turns pointer, wheel and gesture events into
 * packets for the host. Input runs through the event adapter to the translator, whose callbacks
 * reach the controller. Pictures come the other way: the renderer holds them, the pacer and two
 * timers decide when a frame is asked for, and updatePaintNode takes the picture into the scene
 * graph. Window signals feed the pacer on the render thread, while timers and update requests stay
 * on the item's thread. Controller and renderer are bound separately, and either may be absent.
 */
#include "viewer/StreamVideoItem.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QQuickWindow>
#include <QSGRectangleNode>
#include <QSGRendererInterface>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Clock.h"
#include "files/FileTransferUtils.h"
#include "files/StreamFileDropState.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamInputEvents.h"
#include "viewer/StreamInputTranslator.h"
#include "viewer/StreamViewerController.h"
#include "viewer/VideoRenderNode.h"

namespace viewer {

// Must run before the first Qt Quick window is created, since Qt fixes the graphics API then. The
// picture's node is only added under OpenGL. A zero idle time lets Qt deliver update requests
// without its usual pause; a value already set in the environment is kept.
void prepareVideoWindows() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
}

float displayRefreshCeiling(std::optional<double> screenHz) {
    if (!screenHz)
        return 120;
    // A screen of 59.94 Hz gives 60 and one of 144 Hz gives 120.
    return float(std::clamp(*screenHz, 60.0, 120.0));
}

VideoCursorChoice videoCursorChoice(bool relativeMouseLocked, bool pointerInsideVideo) {
    // The lock wins over the position, so the pointer stays hidden while it is being warped.
    if (relativeMouseLocked)
        return VideoCursorChoice::blank;
    return pointerInsideVideo ? VideoCursorChoice::remote : VideoCursorChoice::arrow;
}

QList<QUrl> draggedFileUrls(const QMimeData* mime) {
    QList<QUrl> files;
    if (!mime || !mime->hasUrls())
        return files;
    // Web links in the same drag are left out, so a drag of links alone gives an empty list and is
    // refused.
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile())
            files.push_back(url);
    return files;
}

StreamVideoItem::StreamVideoItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
    setFlag(ItemAcceptsDrops, true);
    // An input method (IBus, Fcitx) would take the keys meant for the host.
    setFlag(ItemAcceptsInputMethod, false);
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    // Just past the renderer's idle limit of 0.35 s.
    idleCheck_.setSingleShot(true);
    idleCheck_.setInterval(400);
    connect(&idleCheck_, &QTimer::timeout, this, [this] { update(); });
    latchTimer_.setSingleShot(true);
    // A coarse timer may fire several percent off, too loose for waits of a few milliseconds
    // before a refresh.
    latchTimer_.setTimerType(Qt::PreciseTimer);
    connect(&latchTimer_, &QTimer::timeout, this, [this] {
        // The picture may have been drawn since the timer was started; then no frame is needed.
        if (renderer_ && renderer_->hasWaitingPicture())
            askForFrame();
    });

    // The translator sees the session only through these callbacks. Each looks up the controller
    // when it is called, so changing the controller needs no new translator, and without one input
    // is dropped.
    StreamInputTranslator::Session session;
    session.state = [this] {
        StreamInputTranslator::SessionState state;
        if (controller_) {
            state.present = true;
            state.relativeMouseLocked = controller_->relativeMouseLocked();
            state.udpActive = controller_->udpActive();
        }
        return state;
    };
    session.sendBinary = [this](std::span<const uint8_t> packet) {
        if (controller_)
            controller_->sendBinary(packet);
    };
    session.sendLocalClipboard = [this] {
        if (controller_)
            controller_->sendLocalClipboard(false);
    };
    session.takeFocus = [this] { forceActiveFocus(Qt::MouseFocusReason); };
    session.pointerInsideVideoChanged = [this](bool) { showCursorByRules(); };
    // The translator comes first: the event adapter is built on it, and the geometry call below
    // uses it.
    translator_ = std::make_unique<StreamInputTranslator>(std::move(session));
    events_ = std::make_unique<StreamInputEvents>(*translator_);
    syncInputGeometry();
    showCursorByRules();

    // A parent given here puts the item into its window before itemChange can see it.
    if (window())
        watchWindow(window());
}

StreamVideoItem::~StreamVideoItem() {
    // Unhooks the callback, the view pointer and the signals while the item is still whole.
    setController(nullptr);
    // Cleared first, so that the renderer's detaching call back into this item finds nothing
    // left to unbind.
    if (auto renderer = std::move(renderer_); renderer && renderer->attachedItem() == this)
        renderer->attachItem(nullptr);
}

// The window's own scale is preferred, as it can differ from the primary screen's. The value 2
// serves only when there is no screen at all.
qreal StreamVideoItem::pixelScale() const {
    if (window())
        return window()->effectiveDevicePixelRatio();
    if (QGuiApplication::primaryScreen())
        return QGuiApplication::primaryScreen()->devicePixelRatio();
    return 2;
}

QSize StreamVideoItem::drawableSize() const {
    const qreal scale = pixelScale();
    // Rounded to whole pixels and at least 1 each way, so an item without a size never yields an
    // empty drawable. A width of 1281 at scale 1.25 gives 1601.
    return {std::max(int(std::lround(width() * scale)), 1),
            std::max(int(std::lround(height() * scale)), 1)};
}

void StreamVideoItem::syncDisplayRefreshRate() {
    QScreen* screen = window() ? window()->screen() : QGuiApplication::primaryScreen();
    // The test keeps an unknown rate of 0 out of the division; the pacer then keeps its earlier
    // period. It gets the true rate, while the renderer gets the clamped one: at 144 Hz the pacer
    // works with about 6.9 ms and the renderer with 120.
    if (screen && screen->refreshRate() >= 1)
        pacer_.setRefreshPeriod(1 / screen->refreshRate());
    if (!renderer_)
        return;
    renderer_->setDisplayMaxHz(displayRefreshCeiling(
        screen ? std::optional<double>(screen->refreshRate()) : std::nullopt));
}

// The old controller is released completely before the new one is stored, so it cannot go on
// calling this view. Setting the same one again does nothing, and null only detaches.
void StreamVideoItem::setController(StreamViewerController* controller) {
    if (controller == controller_)
        return;
    disconnect(videoSizeChanged_);
    disconnect(stateChanged_);
    if (controller_) {
        controller_->setResetViewInputState({});
        controller_->setDisplayView(nullptr);
    }
    controller_ = controller;
    if (controller) {
        // The signal reports later changes only, so the present size is copied now.
        translator_->setVideoSize(controller->videoSize().width(),
                                  controller->videoSize().height());
        videoSizeChanged_ =
            connect(controller, &StreamViewerController::videoSizeChanged, this,
                    [this](int width, int height) { translator_->setVideoSize(width, height); });
        // The relative lock's changes come with the session's state.
        stateChanged_ = connect(controller, &StreamViewerController::stateChanged, this,
                                &StreamVideoItem::showCursorByRules);
        // The weak pointer makes the callback do nothing if the controller calls it after the view
        // is gone.
        controller->setResetViewInputState([view = QPointer<StreamVideoItem>(this)] {
            if (view)
                view->resetInputStateOnBlur();
        });
        controller->setDisplayView(this);
    }
    showCursorByRules();
}

void StreamVideoItem::forwardKeyEvent(const QKeyEvent& event) {
    events_->keyEvent(event);
}

void StreamVideoItem::resetInputStateOnBlur() {
    translator_->resetInputStateOnBlur();
}

void StreamVideoItem::applyRemoteCursor(const QCursor& cursor) {
    remoteCursor_ = cursor;
    // Forgetting the shown choice forces the new shape through, since showCursorByRules skips an
    // unchanged choice. While the arrow or the blank cursor is up, the shape is only stored for
    // later.
    if (shownCursor_ == VideoCursorChoice::remote)
        shownCursor_.reset();
    showCursorByRules();
}

// Asks the system where the pointer is, for moments when no hover event tells.
void StreamVideoItem::syncPointerInside() {
    if (!window())
        return;
    const QPointF local = mapFromGlobal(QCursor::pos(window()->screen()));
    notePointer(contains(local) ? std::optional<QPointF>(local) : std::nullopt);
}

void StreamVideoItem::notePointer(std::optional<QPointF> position) {
    // Two separate facts: a point can be inside the item yet beside the picture, and there the
    // arrow is shown.
    pointerInside_ = position.has_value();
    pointerInsideVideo_ =
        position && translator_->normalizedCoords({position->x(), position->y()}).inside;
    showCursorByRules();
}

// Under the relative lock a move is read as its offset from the lock's centre, and the pointer
// goes back there after it, so that it never meets the edge of the screen; the warp's own move
// is then no offset and sends nothing.
std::optional<QPointF> StreamVideoItem::beginRelativeMove() {
    StreamViewerController::RelativePointer* pointer =
        controller_ && controller_->relativeMouseLocked() ? controller_->relativePointer()
                                                          : nullptr;
    // No lock, no pointer helper and no known centre all end the same way: the origin is cleared,
    // so the translator does not measure from an old centre.
    const std::optional<QPointF> inWindow = pointer ? pointer->centre() : std::nullopt;
    if (!inWindow) {
        translator_->setRelativeOrigin(std::nullopt);
        return std::nullopt;
    }
    // The centre is given in scene coordinates, but the events carry the item's own.
    const QPointF centre = mapFromScene(*inWindow);
    translator_->setRelativeOrigin(ViewPoint{centre.x(), centre.y()});
    return centre;
}

void StreamVideoItem::endRelativeMove(QPointF position, std::optional<QPointF> centre) {
    // With the centre at (640, 360), a move to (648, 360) is an offset of 8 and warps the pointer
    // back. The move caused by the warp lands within half a unit and stops here; otherwise it
    // would ask for yet another warp.
    if (!centre || (std::abs(position.x() - centre->x()) < 0.5 &&
                    std::abs(position.y() - centre->y()) < 0.5))
        return;
    if (StreamViewerController::RelativePointer* pointer =
            controller_ ? controller_->relativePointer() : nullptr)
        pointer->recentre();
}

// Called on every pointer move and state change, so it touches the item's cursor only when the
// choice differs from the one shown.
void StreamVideoItem::showCursorByRules() {
    const bool locked = controller_ && controller_->relativeMouseLocked();
    const VideoCursorChoice choice =
        videoCursorChoice(locked, pointerInside_ && pointerInsideVideo_);
    if (choice == shownCursor_)
        return;
    shownCursor_ = choice;
    switch (choice) {
        case VideoCursorChoice::blank:
            setCursor(Qt::BlankCursor);
            return;
        case VideoCursorChoice::remote:
            setCursor(remoteCursor_);
            return;
        case VideoCursorChoice::arrow:
            setCursor(Qt::ArrowCursor);
            return;
    }
}

void StreamVideoItem::syncInputGeometry() {
    translator_->setViewGeometry(width(), height(), pixelScale());
}

// QQuickItem has no handler of its own for native gestures, so they are caught before its
// dispatch.
bool StreamVideoItem::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        events_->nativeGestureEvent(*static_cast<QNativeGestureEvent*>(event));
        event->accept();
        return true;
    }
    return QQuickItem::event(event);
}

void StreamVideoItem::mousePressEvent(QMouseEvent* event) {
    forceActiveFocus(Qt::MouseFocusReason);
    events_->mouseEvent(*event);
    event->accept();
}

void StreamVideoItem::mouseReleaseEvent(QMouseEvent* event) {
    events_->mouseEvent(*event);
    event->accept();
}

void StreamVideoItem::mouseMoveEvent(QMouseEvent* event) {
    // The origin must be set before the event is translated, and the pointer may be warped only
    // after it.
    const std::optional<QPointF> centre = beginRelativeMove();
    events_->mouseEvent(*event);
    endRelativeMove(event->position(), centre);
    // Under the lock the position means nothing for the cursor, so the last noted one stays. The
    // containment test is needed because a held button keeps sending moves from outside the item.
    if (!(controller_ && controller_->relativeMouseLocked()))
        notePointer(contains(event->position()) ? std::optional<QPointF>(event->position())
                                                : std::nullopt);
    event->accept();
}

void StreamVideoItem::mouseDoubleClickEvent(QMouseEvent* event) {
    // The presses count their own clicks.
    event->accept();
}

// Qt Quick gives the first move into the view as the enter.
void StreamVideoItem::hoverEnterEvent(QHoverEvent* event) {
    events_->hoverMove(event->position(), event->modifiers());
    notePointer(event->position());
}

void StreamVideoItem::hoverMoveEvent(QHoverEvent* event) {
    const std::optional<QPointF> centre = beginRelativeMove();
    events_->hoverMove(event->position(), event->modifiers());
    endRelativeMove(event->position(), centre);
    if (!(controller_ && controller_->relativeMouseLocked()))
        notePointer(event->position());
}

void StreamVideoItem::hoverLeaveEvent(QHoverEvent*) {
    notePointer(std::nullopt);
}

void StreamVideoItem::wheelEvent(QWheelEvent* event) {
    events_->wheelEvent(*event);
    event->accept();
}

// While connected, the window's key filter forwards keys, so the view takes none itself.
void StreamVideoItem::keyPressEvent(QKeyEvent* event) {
    // Accepted but not sent, so the key neither reaches the host twice nor passes to parent items.
    // When not connected, the base class lets it travel on.
    if (controller_ && controller_->isConnected())
        event->accept();
    else
        QQuickItem::keyPressEvent(event);
}

void StreamVideoItem::keyReleaseEvent(QKeyEvent* event) {
    if (controller_ && controller_->isConnected())
        event->accept();
    else
        QQuickItem::keyReleaseEvent(event);
}

void StreamVideoItem::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> files = draggedFileUrls(event->mimeData());
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    if (controller_) {
        // The count is set before the flag and cleared after it, so whoever sees the flag on also
        // finds a count.
        controller_->fileDropState()->setHoveredFileCount(int(files.size()));
        controller_->fileDropState()->setHoveringFiles(true);
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StreamVideoItem::dragMoveEvent(QDragMoveEvent* event) {
    // Relies on the flag set at the enter instead of reading the URLs again for each move. Without
    // a controller the move is refused.
    if (controller_ && controller_->fileDropState()->isHoveringFiles()) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void StreamVideoItem::dragLeaveEvent(QDragLeaveEvent*) {
    clearFileDropState();
}

void StreamVideoItem::dropEvent(QDropEvent* event) {
    // Cleared before the URLs are checked, so a refused drop also takes the hover state away.
    clearFileDropState();
    const QList<QUrl> files = draggedFileUrls(event->mimeData());
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    // The callback keeps the controller that was current at the drop, even if the view has another
    // by the time the files are ready, and tests it again before use.
    if (controller_)
        files::FileTransferUtils::extractLocalFileURLs(
            event->mimeData()->urls(), controller_, [controller = controller_](QList<QUrl> urls) {
                if (controller)
                    controller->handleDroppedLocalFiles(urls);
            });
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StreamVideoItem::clearFileDropState() {
    if (!controller_)
        return;
    controller_->fileDropState()->setHoveringFiles(false);
    controller_->fileDropState()->setHoveredFileCount(0);
}

void StreamVideoItem::bindRenderer(std::shared_ptr<OpenGLVideoRenderer> renderer) {
    if (renderer == renderer_)
        return;
    renderer_ = std::move(renderer);
    // The new renderer has not yet heard the screen's rate, as earlier calls found none to tell.
    // The update then passes it, or its absence, to the scene graph.
    syncDisplayRefreshRate();
    update();
}

void StreamVideoItem::syncLayerGeometry() {
    syncInputGeometry();
    if (renderer_) {
        // The size is stored before the rerender, so that the last frame is redone for the new
        // one.
        renderer_->setCachedDrawableSize(drawableSize());
        renderer_->rerenderLastFrame();
    }
    update();
}

void StreamVideoItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A mere move changes neither the drawable's pixels nor the item's own coordinates.
    if (newGeometry.size() != oldGeometry.size())
        syncLayerGeometry();
}

void StreamVideoItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        // The window is null when the item leaves its scene; watchWindow then only disconnects.
        // The geometry is worked out again even at an equal item size, because another window can
        // have another scale.
        watchWindow(value.window);
        syncLayerGeometry();
        syncDisplayRefreshRate();
    } else if (change == ItemDevicePixelRatioHasChanged) {
        syncLayerGeometry();
        syncDisplayRefreshRate();
    }
}

namespace {

// All times given to the pacer come from this one clock, so they can be compared with each other.
double secondsNow() {
    return std::chrono::duration<double>(base::Clock::system().now().time_since_epoch()).count();
}

}  // namespace

void StreamVideoItem::watchWindow(QQuickWindow* window) {
    // The old window's signals go first, or two windows would feed one pacer. A pending wait was
    // reckoned from the old window's frames, so it is dropped too.
    disconnect(frameSwapped_);
    disconnect(frameEnded_);
    disconnect(afterFrame_);
    disconnect(screenChanged_);
    latchTimer_.stop();
    if (!window)
        return;
    // On the render thread, as they happen: the pacer times the window's frames. (A frame
    // begins for it where this item synchronises, in updatePaintNode: a window frame that
    // changes nothing ends without a swap.)
    frameSwapped_ = connect(
        window, &QQuickWindow::frameSwapped, this, [this] { pacer_.frameSwapped(secondsNow()); },
        Qt::DirectConnection);
    // Direct, so that the time is read when the frame ends and not when the item's thread gets
    // round to it.
    frameEnded_ = connect(
        window, &QQuickWindow::afterFrameEnd, this, [this] { pacer_.frameEnded(secondsNow()); },
        Qt::DirectConnection);
    // The next frame is asked for from this item's thread.
    afterFrame_ = connect(window, &QQuickWindow::afterFrameEnd, this, &StreamVideoItem::afterFrame,
                          Qt::QueuedConnection);
    screenChanged_ =
        connect(window, &QWindow::screenChanged, this, &StreamVideoItem::syncDisplayRefreshRate);
}

void StreamVideoItem::pictureWaiting() {
    // With no frame under way, no end will come to pick the picture up, so a frame is requested at
    // once.
    if (!pacer_.frameInFlight(secondsNow())) {
        askForFrame();
        return;
    }
    // The frame's end asks for it; should that end never be told, this does.
    if (!latchTimer_.isActive())
        latchTimer_.start(std::chrono::milliseconds(int64_t(VideoFramePacer::kStaleFrame * 1000)));
}

void StreamVideoItem::askForFrame() {
    // A request makes any pending wait pointless; left running, it could ask for a second frame.
    latchTimer_.stop();
    pacer_.frameRequested(secondsNow());
    update();
}

// Draws only for a new picture or when the window needs it: after a frame, again only when a
// picture has come meanwhile, at the pacer's time; while the loop runs without one, a single
// frame once the idle limit has passed lets it pause and report its last rate.
void StreamVideoItem::afterFrame() {
    if (!renderer_ || !renderer_->isDisplayLinkRunning())
        return;
    if (renderer_->hasWaitingPicture()) {
        // Whole milliseconds, rounded down: early is safe, late misses the refresh.
        const auto wait =
            std::chrono::milliseconds(int64_t(pacer_.delayForWaitingPicture(secondsNow()) * 1000));
        // A delay of 0.0049 s becomes a wait of 4 ms; one under a millisecond becomes 0 and asks
        // right away.
        if (wait.count() <= 0)
            askForFrame();
        else
            latchTimer_.start(wait);
        return;
    }
    // A running check is left alone, since restarting it after each frame would keep pushing it
    // back.
    if (!idleCheck_.isActive())
        idleCheck_.start();
}

// Qt calls this on the render thread while the item's thread is blocked, so the item's members can
// be read without a lock. The returned node belongs to the scene graph and comes back as oldNode;
// null means the tree must be built anew.
QSGNode* StreamVideoItem::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    auto* background = static_cast<QSGRectangleNode*>(oldNode);
    if (!background) {
        background = window()->createRectangleNode();
        background->setColor(Qt::black);
        // Under another graphics API the background has no child, which the code below takes as
        // the sign that video cannot be drawn.
        if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL)
            background->appendChildNode(new VideoRenderNode);
    }
    background->setRect(boundingRect());
    // The window's frame that draws this item has begun (the item always marks itself dirty,
    // so the frame renders and swaps).
    pacer_.frameBegan(secondsNow());
    // The frame loop's step runs even where nothing can be drawn, so that it still stops.
    SharedVideoPicture picture = renderer_ ? renderer_->handleDisplayLinkUpdate() : nullptr;
    auto* video = static_cast<VideoRenderNode*>(background->firstChild());
    if (!video) {
        // Reported only when a picture was there to show, so an idle view under another API stays
        // silent.
        if (picture)
            renderer_->reportFailure(
                QStringLiteral("the window's scene graph does not draw with OpenGL"));
        return background;
    }
    video->setRenderer(renderer_);
    video->setItemSize(size(), drawableSize());
    // With a renderer but no new picture the node keeps its last one, so a repaint for other
    // reasons does not blank the video. Without a renderer the null picture clears it.
    if (!renderer_ || picture)
        video->setPicture(std::move(picture));
    // Marked even when the picture is unchanged, so that this synchronisation leads to a rendered
    // and swapped frame, as the pacer has just been told.
    video->markDirty(QSGNode::DirtyMaterial);
    return background;
}

}  // namespace viewer
