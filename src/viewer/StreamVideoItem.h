#pragma once

#include <QMetaObject>
#include <QQuickItem>
#include <QSize>

#include <memory>
#include <optional>

namespace viewer {

class OpenGLVideoRenderer;

// The refresh ceiling the renderer is told: the screen's rate clamped to 60..120, and 120
// without a screen.
float displayRefreshCeiling(std::optional<double> screenHz);

// The video view's drawing surface: shows what its `OpenGLVideoRenderer` presents, aspect-fit
// with black bars, and black while there is no picture or no renderer. A renderer attaches
// itself with OpenGLVideoRenderer::attachItem.
//
// It draws with OpenGL only: the application must call
// QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL) before its first window exists.
// Under any other scene graph backend the item stays black.
class StreamVideoItem : public QQuickItem {
    Q_OBJECT
public:
    explicit StreamVideoItem(QQuickItem* parent = nullptr);
    ~StreamVideoItem() override;

    std::shared_ptr<OpenGLVideoRenderer> renderer() const { return renderer_; }

    // The size in pixels the renderer draws into: the item's size times the window's pixel
    // ratio (the main screen's without a window, else 2), at least 1 × 1.
    QSize drawableSize() const;

    // Tells the renderer the refresh ceiling of the screen the item is on.
    void syncDisplayRefreshRate();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    friend class OpenGLVideoRenderer;
    void bindRenderer(std::shared_ptr<OpenGLVideoRenderer> renderer);
    void syncLayerGeometry();
    void watchWindow(QQuickWindow* window);
    void afterFrame();

    std::shared_ptr<OpenGLVideoRenderer> renderer_;
    QMetaObject::Connection frameSwapped_;
    QMetaObject::Connection screenChanged_;
};

}  // namespace viewer
