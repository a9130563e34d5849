#pragma once

#include <QCursor>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QSize>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

#include "viewer/StreamViewerController.h"
#include "viewer/VideoFramePacer.h"

class QKeyEvent;
class QMimeData;

namespace viewer {

class OpenGLVideoRenderer;
class StreamInputEvents;
class StreamInputTranslator;

// Which cursor the video view shows: none under relative lock, the host's over the picture,
// the arrow elsewhere (over the bars, and outside the view).
enum class VideoCursorChoice { blank, remote, arrow };
VideoCursorChoice videoCursorChoice(bool relativeMouseLocked, bool pointerInsideVideo);

// The local files a drag carries (text/uri-list); other URLs are left out.
QList<QUrl> draggedFileUrls(const QMimeData* mime);

// Once, before the application object exists, in every process that shows stream windows: the
// scene graph draws with OpenGL, and a window's update request is delivered at the next turn of
// the event loop rather than after the window system's default coalescing of 5 ms (unless the
// environment sets QT_QPA_UPDATE_IDLE_TIME), so that the frame for a new picture begins as it
// comes.
void prepareVideoWindows();

// The refresh ceiling the renderer is told: the screen's rate clamped to 60..120, and 120
// without a screen.
float displayRefreshCeiling(std::optional<double> screenHz);

// The video view: shows what its `OpenGLVideoRenderer` presents, aspect-fit with black bars,
// and black while there is no picture or no renderer (a renderer attaches itself with
// OpenGLVideoRenderer::attachItem). The pointer, the wheel, pinch gestures and dropped files
// over it go to its session; keys reach the session through the window's key filter, which
// calls forwardKeyEvent.
//
// It draws with OpenGL only: the application must call prepareVideoWindows() (or
// QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL)) before its first window exists.
// Under any other scene graph backend the item stays black, and its renderer is told so with
// the first picture.
class StreamVideoItem : public QQuickItem {
    Q_OBJECT
public:
    explicit StreamVideoItem(QQuickItem* parent = nullptr);
    ~StreamVideoItem() override;

    std::shared_ptr<OpenGLVideoRenderer> renderer() const { return renderer_; }

    // The session the view's input goes to, held weakly; it also becomes the session's display
    // view. Without one, the input's bookkeeping runs and nothing is sent.
    void setController(StreamViewerController* controller);
    StreamViewerController* controller() const { return controller_; }

    // A key the stream window's key filter passes on to the host.
    void forwardKeyEvent(const QKeyEvent& event);
    // Forgets held buttons and pending moves and scrolls; sends nothing.
    void resetInputStateOnBlur();
    // The host's cursor, shown while the pointer is over the picture.
    void applyRemoteCursor(const QCursor& cursor);
    // Sets the cursor by the pointer's current place, as when the window becomes active.
    void syncPointerInside();
    StreamInputTranslator& inputTranslator() { return *translator_; }

    // The size in pixels the renderer draws into: the item's size times the window's pixel
    // ratio (the main screen's without a window, else 2), at least 1 × 1.
    QSize drawableSize() const;

    // Tells the renderer the refresh ceiling of the screen the item is on.
    void syncDisplayRefreshRate();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool event(QEvent* event) override;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void hoverLeaveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class OpenGLVideoRenderer;
    void bindRenderer(std::shared_ptr<OpenGLVideoRenderer> renderer);
    void syncLayerGeometry();
    void watchWindow(QQuickWindow* window);
    // A picture waits in the renderer's mailbox: a frame is asked for now, or, while one is
    // under way, once it has ended.
    void pictureWaiting();
    void askForFrame();
    void afterFrame();
    qreal pixelScale() const;
    void syncInputGeometry();
    void notePointer(std::optional<QPointF> position);
    std::optional<QPointF> beginRelativeMove();
    void endRelativeMove(QPointF position, std::optional<QPointF> centre);
    void showCursorByRules();
    void clearFileDropState();

    std::shared_ptr<OpenGLVideoRenderer> renderer_;
    QPointer<StreamViewerController> controller_;
    std::unique_ptr<StreamInputTranslator> translator_;
    std::unique_ptr<StreamInputEvents> events_;
    QMetaObject::Connection videoSizeChanged_;
    QMetaObject::Connection stateChanged_;
    QCursor remoteCursor_{Qt::ArrowCursor};
    bool pointerInside_ = false;
    bool pointerInsideVideo_ = false;
    std::optional<VideoCursorChoice> shownCursor_;
    // The window's frames, noted on its render thread.
    QMetaObject::Connection frameSwapped_;
    QMetaObject::Connection frameEnded_;
    QMetaObject::Connection afterFrame_;
    VideoFramePacer pacer_;
    // Asks for the frame of a picture that waited through the last one, as late as it still
    // reaches the next refresh.
    QTimer latchTimer_;
    // One more frame after the pictures stop, so that the frame loop can pause.
    QTimer idleCheck_;
    QMetaObject::Connection screenChanged_;
};

}  // namespace viewer
