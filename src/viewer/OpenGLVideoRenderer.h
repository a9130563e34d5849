#pragma once

#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "viewer/VideoPicture.h"

namespace viewer {

class StreamVideoItem;

// Where a picture lands in a drawable: `uvRect` (x, y, width, height in texture coordinates) picks
// the clean aperture out of the picture, `scale` shrinks the full-drawable quad so that the
// picture keeps its aspect ratio, centred, with black bars in the rest.
struct VideoQuad {
    QRectF uvRect;
    float scaleX = 1;
    float scaleY = 1;
    bool operator==(const VideoQuad&) const = default;
};

// None when the picture or the drawable has a side below one pixel: nothing is drawn then.
std::optional<VideoQuad> fitVideoQuad(QSize picture, QRect cleanAperture, QSize drawable);

// Pictures presented in a window of `elapsedSeconds`, as whole frames per second, halves away
// from zero; a window shorter than 0.1 s counts as 0.1 s.
int roundedRenderFps(int presented, double elapsedSeconds);

// The frame loop stops after this long without a new picture, so an idle stream costs nothing.
inline constexpr double kDisplayLinkIdleSeconds = 0.35;

// What a frame without a waiting picture does once the stream has gone quiet: stop the frame
// loop, and before that report the rate of the window that is ending when it is a second old,
// so that the rate shown falls when pictures stop.
struct IdleDecision {
    bool pause = false;
    bool reportFps = false;
    bool operator==(const IdleDecision&) const = default;
};
IdleDecision idleDecision(double now, double lastFrameWall, double renderWindowStart);

// Draws the decoded pictures of one stream into a `StreamVideoItem`, keeping only the newest
// one waiting (latency first), and reports the presented frame rate once a second.
//
// The frame loop is the scene graph's: while it runs, a new picture asks the item for a frame at
// once, or, when it comes while a frame is under way, once that frame has ended, at the time the
// item's VideoFramePacer gives; it stops itself after 0.35 s without a new picture and starts
// again with the next one.
//
// Create it with std::make_shared: the hop that wakes the item holds the renderer weakly.
// The shader texts the window builds to draw a renderer's pictures; none is the shipped text.
struct VideoShaderTexts {
    const char* vertex = nullptr;
    const char* fragment = nullptr;
};

class OpenGLVideoRenderer : public VideoPictureSink,
                            public std::enable_shared_from_this<OpenGLVideoRenderer> {
public:
    // `clock` must outlive the renderer, and so must the texts of `shaders`.
    explicit OpenGLVideoRenderer(base::Clock& clock = base::Clock::system(),
                                 VideoShaderTexts shaders = {});
    ~OpenGLVideoRenderer() override;
    OpenGLVideoRenderer(const OpenGLVideoRenderer&) = delete;
    OpenGLVideoRenderer& operator=(const OpenGLVideoRenderer&) = delete;

    // Any thread (the decoding thread in practice).
    void deliver(SharedVideoPicture picture) override;
    void reset() override;

    // GUI thread. Makes the renderer draw into `item`, or into none; the item shows this renderer
    // from then on, and a previously attached item shows black. Attaching the current item again
    // does nothing. A picture that came before is drawn as soon as the item is in a window.
    void attachItem(StreamVideoItem* item);
    StreamVideoItem* attachedItem() const;

    // Draws the newest picture again (after a geometry change); a picture already waiting is
    // drawn instead. Any thread.
    void rerenderLastFrame();

    // Any thread. Neither changes which picture is shown or when.
    void setWanPacingEnabled(bool enabled);
    // The requested frame rate, clamped to 15..120 by the caller.
    void setTargetStreamFps(int fps);

    // Written by the item: its size in pixels, and the screen's refresh ceiling (60..120). The
    // scene graph's vsync paces the frames, so the ceiling is kept for the session to read.
    void setCachedDrawableSize(QSize size);
    QSize readCachedDrawableSize() const;
    void setDisplayMaxHz(float hz);
    float readDisplayMaxHz() const;

    // Runs on the thread that renders the window, without any lock held.
    void setOnRenderFps(std::function<void(int)> callback);

    // The pictures cannot be shown: `reason` is one English line. Any thread; the callback
    // runs on the reporting thread without any lock held, once until the next reset.
    void setOnFailure(std::function<void(const QString& reason)> callback);
    void reportFailure(const QString& reason);

    VideoShaderTexts shaderTexts() const { return shaders_; }

    // One frame of the window's frame loop, run while the scene graph synchronises the item:
    // the picture to upload and present, if one waits; else the idle rule.
    SharedVideoPicture handleDisplayLinkUpdate();
    bool isDisplayLinkRunning() const;
    // A picture waits in the mailbox for the next draw.
    bool hasWaitingPicture() const;
    // Pictures taken from the mailbox and presented since construction.
    uint64_t presentedPictureCount() const;

private:
    double now() const;
    void resumeDisplayLink();
    void wakeAttachedItem();

    base::Clock& clock_;
    const VideoShaderTexts shaders_;

    mutable std::mutex mailboxLock;
    // Guarded by mailboxLock. The item itself is only touched on the GUI thread; the delivering
    // thread only needs to know whether one is attached.
    bool itemAttached = false;
    QSize cachedDrawableSize;
    std::vector<SharedVideoPicture> frameQueue;  // the mailbox: at most one picture
    bool wanPacingEnabled = false;
    int targetStreamFps = 60;
    double lastPresentedWall = 0;
    SharedVideoPicture lastPicture;
    double lastFrameWall = 0;
    float displayMaxHz = 120;
    // The frame loop runs only with an item attached; attaching starts it paused.
    bool displayLinkRunning = false;
    int renderCountWindow = 0;
    double renderWindowStart;
    uint64_t presentedPictures = 0;
    std::function<void(int)> onRenderFps;
    std::function<void(const QString&)> onFailure;
    bool failureReported = false;

    // GUI thread only.
    QPointer<StreamVideoItem> item_;
};

}  // namespace viewer
