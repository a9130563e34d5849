#pragma once

#include <QMatrix4x4>
#include <QSGRenderNode>
#include <QSize>
#include <QSizeF>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <qopengl.h>

#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/VideoPicture.h"

class QOpenGLFunctions;

namespace viewer {

// The shader texts, compiled at run time by the context that draws. Y'CbCr to RGB with the
// BT.709 coefficients; for video-range pictures the fragment text first stretches 16..235 (and
// 16..240 for chroma) to the full scale.
struct VideoShaderSource {
    static const char* const vertex;
    static const char* const fragment;
};

// A linked program from vertex and fragment text in the current OpenGL context, with the
// attribute locations the node draws with; 0 when either does not compile or the link fails.
// Silent: the node that draws tells its renderer.
GLuint buildVideoProgram(QOpenGLFunctions& gl, const char* vertex, const char* fragment,
                         bool videoRange);

// The three plane textures of a context, and the upload of a picture's planes into them
// (respecting their strides). Every call needs the context current.
class VideoPlaneTextures {
public:
    void create(QOpenGLFunctions& gl);
    // False when the picture cannot be uploaded in this context (too large, bad planes).
    bool upload(QOpenGLFunctions& gl, const VideoPicture& picture);
    void release(QOpenGLFunctions& gl);
    GLuint id(int plane) const { return ids_[plane]; }

private:
    std::array<GLuint, 3> ids_{};
    std::array<QSize, 3> sizes_{};
    std::vector<uint8_t> repacked_;
};

// The scene graph node that draws the picture last handed to it: three 8-bit planes uploaded
// as textures (respecting their strides), sampled linearly with clamped edges, converted in
// the fragment shader and placed aspect-fit in the item. Lives on the render thread; the item
// hands it pictures while the scene graph synchronises.
class VideoRenderNode : public QSGRenderNode {
public:
    VideoRenderNode();
    ~VideoRenderNode() override;

    // A new picture to upload at the next render; none shows nothing over the black background.
    void setPicture(SharedVideoPicture picture);
    void setItemSize(QSizeF itemSize, QSize drawableSize);
    // The renderer whose pictures these are: its shader texts are built, and it is told when
    // they do not build or a picture cannot be uploaded.
    void setRenderer(const std::shared_ptr<OpenGLVideoRenderer>& renderer);

    void prepare() override;
    void render(const RenderState* state) override;
    void releaseResources() override;
    StateFlags changedStates() const override;
    RenderingFlags flags() const override;
    QRectF rect() const override;

private:
    bool ensurePrograms(QOpenGLFunctions& gl);
    void release();
    void reportFailure(const QString& reason);

    std::weak_ptr<OpenGLVideoRenderer> renderer_;
    VideoShaderTexts shaders_;
    SharedVideoPicture picture_;
    bool uploadPending_ = false;
    bool uploaded_ = false;
    QSizeF itemSize_;
    QSize drawableSize_;
    QMatrix4x4 modelView_;

    bool programsTried_ = false;
    GLuint programFull_ = 0;
    GLuint programVideo_ = 0;
    GLuint vertexBuffer_ = 0;
    VideoPlaneTextures textures_;
};

}  // namespace viewer
