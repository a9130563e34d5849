/*
 * Hands decoded pictures from a delivering thread to the item that draws them, through a one-slot
 * mailbox guarded by mailboxLock. deliver() replaces the waiting picture and wakes the attached
 * item on the main thread. When the window synchronises a frame, handleDisplayLinkUpdate() empties
 * the slot, counts the picture and closes the rate window, or applies the idle rule. The newest
 * picture is also kept in lastPicture, so that attaching an item or a geometry change can draw it
 * again. The mutex is not recursive, so wake-ups and callbacks run after it has been released.
 */
#include "viewer/OpenGLVideoRenderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/MainQueue.h"
#include "viewer/StreamVideoItem.h"

namespace viewer {

std::optional<VideoQuad> fitVideoQuad(QSize picture, QRect cleanAperture, QSize drawable) {
    const double w = picture.width();
    const double h = picture.height();
    const double dw = drawable.width();
    const double dh = drawable.height();
    if (w < 1 || h < 1 || dw < 1 || dh < 1)
        return std::nullopt;
    // An aperture without a width or height falls back to the full picture side, which also keeps
    // the aspect division below away from zero.
    const double cw = cleanAperture.width() > 0 ? cleanAperture.width() : w;
    const double ch = cleanAperture.height() > 0 ? cleanAperture.height() : h;
    VideoQuad quad;
    // Texture coordinates are fractions of the whole picture: a 1920x1080 aperture at the origin
    // of a 1920x1088 picture gives a height of 1080/1088, about 0.993, so the padding rows are not
    // sampled.
    quad.uvRect = QRectF(cleanAperture.x() / w, cleanAperture.y() / h, cw / w, ch / h);
    const double videoAspect = cw / ch;
    const double drawableAspect = dw / dh;
    // Only one axis shrinks; the other keeps its default of 1. A 16:9 picture in a 1000x1000
    // drawable gets scaleY 1/1.778 = 0.5625, with bars above and below; in 2560x1080 it gets
    // scaleX 1.778/2.370 = 0.75, with bars at the sides.
    if (drawableAspect < videoAspect)
        quad.scaleY = float(drawableAspect / videoAspect);
    else
        quad.scaleX = float(videoAspect / drawableAspect);
    return quad;
}

int roundedRenderFps(int presented, double elapsedSeconds) {
    // The floor also prevents a division by zero. For example, 61 pictures in 1.02 s give 59.8,
    // reported as 60.
    return int(std::lround(presented / std::max(elapsedSeconds, 0.1)));
}

IdleDecision idleDecision(double now, double lastFrameWall, double renderWindowStart) {
    IdleDecision decision;
    // With the last picture at 10.0 and now at 10.4, the gap of 0.4 s exceeds 0.35 and the loop
    // pauses. A rate window begun at 9.0 is then 1.4 s old and is reported; one begun at 9.8 is
    // not.
    decision.pause = now - lastFrameWall > kDisplayLinkIdleSeconds;
    decision.reportFps = decision.pause && now - renderWindowStart >= 1.0;
    return decision;
}

OpenGLVideoRenderer::OpenGLVideoRenderer(base::Clock& clock, VideoShaderTexts shaders)
    : clock_(clock), shaders_(shaders) {
    // One slot is reserved up front and clear() keeps the capacity, so later deliveries do not
    // allocate for the queue.
    frameQueue.reserve(1);
    renderWindowStart = now();
}

OpenGLVideoRenderer::~OpenGLVideoRenderer() = default;

double OpenGLVideoRenderer::now() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void OpenGLVideoRenderer::deliver(SharedVideoPicture picture) {
    if (!picture)
        return;
    {
        std::lock_guard lock(mailboxLock);
        lastPicture = picture;
        lastFrameWall = now();
        // A picture not yet drawn is dropped here, which keeps the queue at one entry at most.
        frameQueue.clear();
        frameQueue.push_back(std::move(picture));
    }
    // Must stay outside the block above, because resumeDisplayLink() takes the same lock.
    resumeDisplayLink();
}

// Forgets the stream's pictures and timing but keeps the attached item, its cached size, the
// callbacks and the total of presented pictures. Clearing failureReported lets the next failure be
// reported again.
void OpenGLVideoRenderer::reset() {
    std::lock_guard lock(mailboxLock);
    frameQueue.clear();
    lastPicture.reset();
    lastPresentedWall = 0;
    renderCountWindow = 0;
    renderWindowStart = now();
    displayLinkRunning = false;
    failureReported = false;
}

void OpenGLVideoRenderer::attachItem(StreamVideoItem* item) {
    QPointer<StreamVideoItem> previous = item_;
    if (previous == item)
        return;
    item_ = item;
    bool hasPicture = false;
    {
        std::lock_guard lock(mailboxLock);
        itemAttached = item != nullptr;
        displayLinkRunning = false;
        if (item)
            cachedDrawableSize = item->drawableSize();
        hasPicture = lastPicture != nullptr;
    }
    if (previous)
        previous->bindRenderer(nullptr);
    if (!item)
        return;
    // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the renderer.
    item->bindRenderer(shared_from_this());
    if (hasPicture)
        rerenderLastFrame();
}

StreamVideoItem* OpenGLVideoRenderer::attachedItem() const {
    return item_.data();
}

void OpenGLVideoRenderer::rerenderLastFrame() {
    {
        std::lock_guard lock(mailboxLock);
        if (!lastPicture)
            return;
        if (frameQueue.empty())
            frameQueue.push_back(lastPicture);
        // Counts as fresh activity, so the idle rule allows another 0.35 s before it pauses the
        // loop.
        lastFrameWall = now();
    }
    resumeDisplayLink();
}

void OpenGLVideoRenderer::setWanPacingEnabled(bool enabled) {
    std::lock_guard lock(mailboxLock);
    wanPacingEnabled = enabled;
    if (!enabled && frameQueue.size() >= 2)
        frameQueue.erase(frameQueue.begin(), frameQueue.end() - 1);
}

void OpenGLVideoRenderer::setTargetStreamFps(int fps) {
    std::lock_guard lock(mailboxLock);
    targetStreamFps = fps;
}

void OpenGLVideoRenderer::setCachedDrawableSize(QSize size) {
    std::lock_guard lock(mailboxLock);
    cachedDrawableSize = size;
}

QSize OpenGLVideoRenderer::readCachedDrawableSize() const {
    std::lock_guard lock(mailboxLock);
    return cachedDrawableSize;
}

void OpenGLVideoRenderer::setDisplayMaxHz(float hz) {
    std::lock_guard lock(mailboxLock);
    displayMaxHz = hz;
}

float OpenGLVideoRenderer::readDisplayMaxHz() const {
    std::lock_guard lock(mailboxLock);
    return displayMaxHz;
}

void OpenGLVideoRenderer::setOnRenderFps(std::function<void(int)> callback) {
    std::lock_guard lock(mailboxLock);
    onRenderFps = std::move(callback);
}

void OpenGLVideoRenderer::setOnFailure(std::function<void(const QString&)> callback) {
    std::lock_guard lock(mailboxLock);
    onFailure = std::move(callback);
}

void OpenGLVideoRenderer::reportFailure(const QString& reason) {
    std::function<void(const QString&)> report;
    {
        std::lock_guard lock(mailboxLock);
        if (failureReported)
            return;
        failureReported = true;
        // The callback is copied under the lock and called after it, so it may call back into the
        // renderer without deadlock.
        report = onFailure;
    }
    if (report)
        report(reason);
}

SharedVideoPicture OpenGLVideoRenderer::handleDisplayLinkUpdate() {
    SharedVideoPicture picture;
    std::optional<int> fps;
    std::function<void(int)> report;
    {
        std::lock_guard lock(mailboxLock);
        const double t = now();
        if (!frameQueue.empty()) {
            picture = std::move(frameQueue.front());
            frameQueue.erase(frameQueue.begin());
            lastPresentedWall = t;
            // A picture that cannot land anywhere is not presented and not counted; it stays
            // as lastPicture for the next redraw.
            if (fitVideoQuad({picture->width, picture->height}, picture->cleanAperture,
                             cachedDrawableSize)) {
                ++presentedPictures;
                ++renderCountWindow;
                // The window closes on the first presented picture at least a second after its
                // start, so the rate divides by the real elapsed time rather than by one second.
                if (t - renderWindowStart >= 1.0)
                    fps = roundedRenderFps(renderCountWindow, t - renderWindowStart);
            }
        } else {
            const IdleDecision idle = idleDecision(t, lastFrameWall, renderWindowStart);
            if (idle.reportFps)
                fps = roundedRenderFps(renderCountWindow, t - renderWindowStart);
            if (idle.pause)
                displayLinkRunning = false;
        }
        // Both branches end their window here, so the count and the start time restart together.
        if (fps) {
            renderCountWindow = 0;
            renderWindowStart = t;
            report = onRenderFps;
        }
    }
    if (fps && report)
        report(*fps);
    return picture;
}

bool OpenGLVideoRenderer::isDisplayLinkRunning() const {
    std::lock_guard lock(mailboxLock);
    return displayLinkRunning;
}

uint64_t OpenGLVideoRenderer::presentedPictureCount() const {
    std::lock_guard lock(mailboxLock);
    return presentedPictures;
}

bool OpenGLVideoRenderer::hasWaitingPicture() const {
    std::lock_guard lock(mailboxLock);
    return !frameQueue.empty();
}

// Each new picture (or redraw) asks the item for one draw; a picture that comes while a frame is
// under way is drawn once that frame has ended, so the window draws at the pictures' pace.
void OpenGLVideoRenderer::resumeDisplayLink() {
    {
        std::lock_guard lock(mailboxLock);
        if (!itemAttached)
            return;
        displayLinkRunning = true;
    }
    if (base::isMainThread()) {
        wakeAttachedItem();
        return;
    }
    // item_ belongs to the GUI thread, so other threads post the wake-up. The weak pointer keeps a
    // queued call from extending the renderer's life; if the renderer has gone by then, nothing
    // happens.
    base::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->wakeAttachedItem();
    });
}

void OpenGLVideoRenderer::wakeAttachedItem() {
    // The QPointer turns null when the item is destroyed, so a wake-up that arrives later does
    // nothing.
    if (item_)
        item_->pictureWaiting();
}

}  // namespace viewer
