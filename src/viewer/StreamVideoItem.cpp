#include "viewer/StreamVideoItem.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRectangleNode>
#include <QSGRendererInterface>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/VideoRenderNode.h"

namespace viewer {

float displayRefreshCeiling(std::optional<double> screenHz) {
    if (!screenHz)
        return 120;
    return float(std::clamp(*screenHz, 60.0, 120.0));
}

StreamVideoItem::StreamVideoItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
    // A parent given here puts the item into its window before itemChange can see it.
    if (window())
        watchWindow(window());
}

StreamVideoItem::~StreamVideoItem() {
    // Cleared first, so that the renderer's detaching call back into this item finds nothing
    // left to unbind.
    if (auto renderer = std::move(renderer_); renderer && renderer->attachedItem() == this)
        renderer->attachItem(nullptr);
}

QSize StreamVideoItem::drawableSize() const {
    qreal scale = 1;
    if (window())
        scale = window()->effectiveDevicePixelRatio();
    else if (QGuiApplication::primaryScreen())
        scale = QGuiApplication::primaryScreen()->devicePixelRatio();
    return {std::max(int(std::lround(width() * scale)), 1),
            std::max(int(std::lround(height() * scale)), 1)};
}

void StreamVideoItem::syncDisplayRefreshRate() {
    if (!renderer_)
        return;
    QScreen* screen = window() ? window()->screen() : QGuiApplication::primaryScreen();
    renderer_->setDisplayMaxHz(displayRefreshCeiling(
        screen ? std::optional<double>(screen->refreshRate()) : std::nullopt));
}

void StreamVideoItem::bindRenderer(std::shared_ptr<OpenGLVideoRenderer> renderer) {
    if (renderer == renderer_)
        return;
    renderer_ = std::move(renderer);
    syncDisplayRefreshRate();
    update();
}

void StreamVideoItem::syncLayerGeometry() {
    if (renderer_) {
        renderer_->setCachedDrawableSize(drawableSize());
        renderer_->rerenderLastFrame();
    }
    update();
}

void StreamVideoItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        syncLayerGeometry();
}

void StreamVideoItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        watchWindow(value.window);
        syncLayerGeometry();
        syncDisplayRefreshRate();
    } else if (change == ItemDevicePixelRatioHasChanged) {
        syncLayerGeometry();
        syncDisplayRefreshRate();
    }
}

void StreamVideoItem::watchWindow(QQuickWindow* window) {
    disconnect(frameSwapped_);
    disconnect(screenChanged_);
    if (!window)
        return;
    // Emitted on the render thread; the next frame is asked for from this item's thread.
    frameSwapped_ = connect(window, &QQuickWindow::frameSwapped, this, &StreamVideoItem::afterFrame,
                            Qt::QueuedConnection);
    screenChanged_ =
        connect(window, &QWindow::screenChanged, this, &StreamVideoItem::syncDisplayRefreshRate);
}

void StreamVideoItem::afterFrame() {
    if (renderer_ && renderer_->isDisplayLinkRunning())
        update();
}

QSGNode* StreamVideoItem::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    auto* background = static_cast<QSGRectangleNode*>(oldNode);
    if (!background) {
        background = window()->createRectangleNode();
        background->setColor(Qt::black);
        if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL)
            background->appendChildNode(new VideoRenderNode);
    }
    background->setRect(boundingRect());
    // The frame loop's step runs even where nothing can be drawn, so that it still stops.
    SharedVideoPicture picture = renderer_ ? renderer_->handleDisplayLinkUpdate() : nullptr;
    auto* video = static_cast<VideoRenderNode*>(background->firstChild());
    if (!video)
        return background;
    video->setItemSize(size(), drawableSize());
    if (!renderer_ || picture)
        video->setPicture(std::move(picture));
    video->markDirty(QSGNode::DirtyMaterial);
    return background;
}

}  // namespace viewer
