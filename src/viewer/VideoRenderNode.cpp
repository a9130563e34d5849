/*
 * Uploads a picture's three planes as textures and draws them through a colour-converting shader
 * inside Qt's scene graph. The setters only store what they are given; OpenGL work waits for
 * render(), which builds the programs once, uploads each picture once and then redraws from the
 * textures. prepare() has to run before render() to supply the item's transform. release() drops
 * the OpenGL objects and marks the picture for upload again, so the next render starts over. The
 * plane order luma, Cb, Cr ties together the texture units, the samplers and the uploads.
 */
#include "viewer/VideoRenderNode.h"

#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstring>

#include "base/FrameStages.h"

namespace viewer {

namespace {

// Texts without a version line compile as GLSL 1.10 on desktop OpenGL and as GLSL ES 1.00, so
// every driver with a programmable pipeline takes them, Mesa's software one included.
constexpr const char* kVertex = R"(
attribute vec2 a_corner;
attribute vec2 a_uv;
uniform mat4 u_matrix;
uniform vec2 u_itemSize;
uniform vec4 u_scaleOffset;
uniform vec4 u_uvRect;
varying vec2 v_texCoord;
void main() {
    // The corner in the drawable (-1..1, y up), then in the item's own coordinates (y down).
    vec2 position = a_corner * u_scaleOffset.xy;
    vec2 item = vec2((position.x + 1.0) * 0.5 * u_itemSize.x,
                     (1.0 - position.y) * 0.5 * u_itemSize.y);
    gl_Position = u_matrix * vec4(item, 0.0, 1.0);
    v_texCoord = u_uvRect.xy + a_uv * u_uvRect.zw;
}
)";

// One text for both ranges; the video-range program is built with VIDEO_RANGE defined.
constexpr const char* kFragment = R"(
#if defined(GL_ES) && defined(GL_FRAGMENT_PRECISION_HIGH)
precision highp float;
#elif defined(GL_ES)
precision mediump float;
#endif
varying vec2 v_texCoord;
uniform sampler2D u_luma;
uniform sampler2D u_cb;
uniform sampler2D u_cr;
void main() {
    float y = texture2D(u_luma, v_texCoord).r;
    vec2 c = vec2(texture2D(u_cb, v_texCoord).r, texture2D(u_cr, v_texCoord).r) - vec2(0.5, 0.5);
#ifdef VIDEO_RANGE
    y = (y - 16.0 / 255.0) * (255.0 / 219.0);
    c = c * (255.0 / 224.0);
#endif
    vec3 rgb = vec3(y + 1.5748 * c.y,
                    y - 0.187324 * c.x - 0.468124 * c.y,
                    y + 1.8556 * c.x);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Both programs are linked with these fixed locations, so one set of vertex pointers serves either
// of them.
constexpr GLuint kCornerAttribute = 0;
constexpr GLuint kUvAttribute = 1;

// x, y of the corner, then u, v, as a strip: bottom left, bottom right, top left, top right.
constexpr GLfloat kStrip[] = {-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, 1, 1, 1, 0};

// The prefix is passed as a separate string ahead of the text, which lets a define switch parts of
// the text on without copying it. A shader that does not compile is deleted here, so the caller
// gets either a usable name or 0.
GLuint compileShader(QOpenGLFunctions& gl, GLenum type, const char* prefix, const char* text) {
    const GLuint shader = gl.glCreateShader(type);
    if (!shader)
        return 0;
    const char* parts[] = {prefix, text};
    gl.glShaderSource(shader, 2, parts, nullptr);
    gl.glCompileShader(shader);
    GLint compiled = 0;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

struct PlaneLayout {
    int width;
    int height;
};

// The size of one plane in samples. Subsampled chroma rounds up so that an odd last column or row
// keeps its colour: a 1921x1081 picture has 961x541 chroma planes.
PlaneLayout planeLayout(const VideoPicture& picture, int plane) {
    if (plane == 0 || picture.chroma == VideoPicture::Chroma::full444)
        return {picture.width, picture.height};
    return {(picture.width + 1) / 2, (picture.height + 1) / 2};
}

// Checked before any plane is handed to OpenGL, which would otherwise read through a null pointer
// or beyond short rows. Testing the picture's own size against the limit is enough, since no
// chroma plane is larger than the luma plane.
bool usable(const VideoPicture& picture, GLint maxTextureSize) {
    if (picture.width < 1 || picture.height < 1 || picture.width > maxTextureSize ||
        picture.height > maxTextureSize)
        return false;
    for (int plane = 0; plane < 3; ++plane) {
        if (!picture.planes[plane] || picture.strides[plane] < planeLayout(picture, plane).width)
            return false;
    }
    return true;
}

}  // namespace

const char* const VideoShaderSource::vertex = kVertex;
const char* const VideoShaderSource::fragment = kFragment;

GLuint buildVideoProgram(QOpenGLFunctions& gl, const char* vertex, const char* fragment,
                         bool videoRange) {
    const GLuint vertexShader = compileShader(gl, GL_VERTEX_SHADER, "", vertex);
    const GLuint fragmentShader = compileShader(
        gl, GL_FRAGMENT_SHADER, videoRange ? "#define VIDEO_RANGE 1\n" : "", fragment);
    // No program is made unless both shaders compiled; whichever one did compile is still deleted
    // below.
    GLuint program = vertexShader && fragmentShader ? gl.glCreateProgram() : 0;
    if (program) {
        gl.glAttachShader(program, vertexShader);
        gl.glAttachShader(program, fragmentShader);
        // Attribute locations take effect at the next link, so they have to be bound before
        // glLinkProgram.
        gl.glBindAttribLocation(program, kCornerAttribute, "a_corner");
        gl.glBindAttribLocation(program, kUvAttribute, "a_uv");
        gl.glLinkProgram(program);
        GLint linked = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            gl.glDeleteProgram(program);
            program = 0;
        }
    }
    // A linked program keeps what it needs; the shaders themselves go at once.
    if (vertexShader)
        gl.glDeleteShader(vertexShader);
    if (fragmentShader)
        gl.glDeleteShader(fragmentShader);
    if (program) {
        // Sampler uniforms can be set this way only while the program is in use. The units 0, 1
        // and 2 are the plane numbers that upload() and render() add to GL_TEXTURE0, and they stay
        // stored in the program, so drawing need not set them again.
        gl.glUseProgram(program);
        gl.glUniform1i(gl.glGetUniformLocation(program, "u_luma"), 0);
        gl.glUniform1i(gl.glGetUniformLocation(program, "u_cb"), 1);
        gl.glUniform1i(gl.glGetUniformLocation(program, "u_cr"), 2);
        gl.glUseProgram(0);
    }
    return program;
}

VideoRenderNode::VideoRenderNode() = default;

VideoRenderNode::~VideoRenderNode() {
    release();
}

// Clearing uploaded_ keeps the textures of the picture before from being drawn with the size,
// aperture and range of the new one. A null picture leaves nothing pending, and render() then
// returns at once.
void VideoRenderNode::setPicture(SharedVideoPicture picture) {
    picture_ = std::move(picture);
    uploadPending_ = picture_ != nullptr;
    uploaded_ = false;
}

void VideoRenderNode::setItemSize(QSizeF itemSize, QSize drawableSize) {
    itemSize_ = itemSize;
    drawableSize_ = drawableSize;
}

// The texts are copied here but read only when the programs are first built; a later change shows
// only after release() has cleared programsTried_.
void VideoRenderNode::setRenderer(const std::shared_ptr<OpenGLVideoRenderer>& renderer) {
    renderer_ = renderer;
    shaders_ = renderer ? renderer->shaderTexts() : VideoShaderTexts{};
}

// The node holds the renderer weakly, so a report made after the renderer is gone is dropped.
void VideoRenderNode::reportFailure(const QString& reason) {
    if (const auto renderer = renderer_.lock())
        renderer->reportFailure(reason);
}

// One attempt is made until release() resets the flag. A failed build is remembered too, so the
// shaders are not compiled again on every frame; the result is read from the two program names.
bool VideoRenderNode::ensurePrograms(QOpenGLFunctions& gl) {
    if (!programsTried_) {
        programsTried_ = true;
        const char* vertex = shaders_.vertex ? shaders_.vertex : VideoShaderSource::vertex;
        const char* fragment = shaders_.fragment ? shaders_.fragment : VideoShaderSource::fragment;
        programFull_ = buildVideoProgram(gl, vertex, fragment, false);
        programVideo_ = buildVideoProgram(gl, vertex, fragment, true);
        if (programFull_ && programVideo_) {
            gl.glGenBuffers(1, &vertexBuffer_);
            gl.glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
            gl.glBufferData(GL_ARRAY_BUFFER, sizeof(kStrip), kStrip, GL_STATIC_DRAW);
            gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
            textures_.create(gl);
        }
    }
    return programFull_ && programVideo_;
}

// The filters must be set explicitly: OpenGL's default minifying filter expects mipmaps, and
// without them the texture would count as incomplete. Storage is not allocated here but by the
// first upload, once the plane sizes are known.
void VideoPlaneTextures::create(QOpenGLFunctions& gl) {
    gl.glGenTextures(3, ids_.data());
    for (GLuint id : ids_) {
        gl.glBindTexture(GL_TEXTURE_2D, id);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    gl.glBindTexture(GL_TEXTURE_2D, 0);
}

void VideoPlaneTextures::release(QOpenGLFunctions& gl) {
    gl.glDeleteTextures(3, ids_.data());
    // The sizes go with the names; a remembered size would make the next upload write into a
    // texture that has no storage yet.
    ids_ = {};
    sizes_ = {};
}

bool VideoPlaneTextures::upload(QOpenGLFunctions& gl, const VideoPicture& picture) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    const int major = context->format().majorVersion();
    // One-channel textures are GL_R8 from OpenGL (ES) 3 on; older contexts have luminance.
    const bool red = major >= 3;
    // OpenGL ES before version 3 cannot skip the padding at the end of a row, so padded planes are
    // repacked there.
    const bool rowLength = !context->isOpenGLES() || major >= 3;
    GLint maxTextureSize = 0;
    gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    if (!usable(picture, maxTextureSize))
        return false;

    // The default alignment of 4 would step 964 bytes for a row of 961 and shear the plane.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int plane = 0; plane < 3; ++plane) {
        const PlaneLayout layout = planeLayout(picture, plane);
        const uint8_t* data = picture.planes[plane];
        const int stride = picture.strides[plane];
        if (rowLength) {
            // The stride is given in pixels, which equals bytes for one-channel data: with a
            // stride of 1984 and a width of 1920, OpenGL skips 64 bytes after each row.
            gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
        } else if (stride != layout.width) {
            // The buffer is kept between planes and pictures, so it is seldom allocated anew. Rows
            // are copied without their padding and the data pointer then moves to the copy.
            repacked_.resize(size_t(layout.width) * layout.height);
            for (int row = 0; row < layout.height; ++row)
                std::memcpy(repacked_.data() + size_t(row) * layout.width,
                            data + size_t(row) * stride, layout.width);
            data = repacked_.data();
        }
        gl.glActiveTexture(GL_TEXTURE0 + plane);
        gl.glBindTexture(GL_TEXTURE_2D, ids_[plane]);
        const QSize size(layout.width, layout.height);
        // Planes of an unchanged size overwrite the existing storage; only a change of size, or
        // the first upload, allocates it.
        if (sizes_[plane] == size) {
            gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, layout.width, layout.height,
                               red ? GL_RED : GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
        } else {
            gl.glTexImage2D(GL_TEXTURE_2D, 0, red ? GL_R8 : GL_LUMINANCE, layout.width,
                            layout.height, 0, red ? GL_RED : GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
            sizes_[plane] = size;
        }
    }
    if (rowLength)
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // The unpack state belongs to the whole context, which the scene graph also uses for its own
    // uploads, so the defaults are put back.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return true;
}

// Qt 6.4 points matrix() at a matrix that only lives while the node is prepared, so the
// item's transform is copied here for the render that follows.
void VideoRenderNode::prepare() {
    modelView_ = *matrix();
}

void VideoRenderNode::render(const RenderState* state) {
    if (!picture_)
        return;
    QOpenGLFunctions& gl = *QOpenGLContext::currentContext()->functions();
    if (!ensurePrograms(gl)) {
        reportFailure(QStringLiteral("the video shaders do not build with this OpenGL"));
        return;
    }
    if (uploadPending_) {
        // Cleared before the attempt, so a picture that cannot be uploaded is tried and reported
        // once and then skipped until another one comes.
        uploadPending_ = false;
        uploaded_ = textures_.upload(gl, *picture_);
        // For the latency benchmark; the frame is the one this render thread draws.
        base::noteFrameStage("uploaded", 0);
        if (!uploaded_)
            reportFailure(QStringLiteral("OpenGL cannot take a %1x%2 %3 picture with these planes")
                              .arg(picture_->width)
                              .arg(picture_->height)
                              .arg(picture_->chroma == VideoPicture::Chroma::full444
                                       ? QStringLiteral("4:4:4")
                                       : QStringLiteral("4:2:0")));
    }
    if (!uploaded_)
        return;
    // Worked out on each render, since the drawable can change size while the same picture stays
    // up.
    const std::optional<VideoQuad> quad =
        fitVideoQuad({picture_->width, picture_->height}, picture_->cleanAperture, drawableSize_);
    if (!quad)
        return;

    const GLuint program = picture_->fullRange ? programFull_ : programVideo_;
    gl.glUseProgram(program);
    // The item's own transform applies first and the projection second, so the order of the
    // product matters.
    const QMatrix4x4 transform = *state->projectionMatrix() * modelView_;
    gl.glUniformMatrix4fv(gl.glGetUniformLocation(program, "u_matrix"), 1, GL_FALSE,
                          transform.constData());
    gl.glUniform2f(gl.glGetUniformLocation(program, "u_itemSize"), GLfloat(itemSize_.width()),
                   GLfloat(itemSize_.height()));
    gl.glUniform4f(gl.glGetUniformLocation(program, "u_scaleOffset"), quad->scaleX, quad->scaleY, 0,
                   0);
    gl.glUniform4f(gl.glGetUniformLocation(program, "u_uvRect"), GLfloat(quad->uvRect.x()),
                   GLfloat(quad->uvRect.y()), GLfloat(quad->uvRect.width()),
                   GLfloat(quad->uvRect.height()));
    // Bound on every render: a redraw without a new picture skips the upload, and other nodes may
    // have bound their own textures in between.
    for (int plane = 0; plane < 3; ++plane) {
        gl.glActiveTexture(GL_TEXTURE0 + plane);
        gl.glBindTexture(GL_TEXTURE_2D, textures_.id(plane));
    }

    // The shader writes an alpha of 1 and the quad replaces what lies below it, so neither
    // blending nor depth is needed.
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDepthMask(GL_FALSE);
    // Clipping by a parent reaches a render node as scissor and stencil state to honour.
    if (state->scissorEnabled()) {
        const QRect clip = state->scissorRect();
        gl.glEnable(GL_SCISSOR_TEST);
        gl.glScissor(clip.x(), clip.y(), clip.width(), clip.height());
    } else {
        gl.glDisable(GL_SCISSOR_TEST);
    }
    if (state->stencilEnabled()) {
        gl.glEnable(GL_STENCIL_TEST);
        // Only pixels whose stencil value equals the clip's are drawn, and the stencil itself is
        // left unchanged for the nodes that share the clip.
        gl.glStencilFunc(GL_EQUAL, state->stencilValue(), 0xff);
        gl.glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    } else {
        gl.glDisable(GL_STENCIL_TEST);
    }

    gl.glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    // Each vertex is four floats, 16 bytes apart: the corner starts at byte 0 and the texture
    // coordinate at byte 8 of the bound buffer.
    gl.glVertexAttribPointer(kCornerAttribute, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
    gl.glVertexAttribPointer(kUvAttribute, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                             reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
    gl.glEnableVertexAttribArray(kCornerAttribute);
    gl.glEnableVertexAttribArray(kUvAttribute);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    base::noteFrameStage("drawn", 0);
    gl.glDisableVertexAttribArray(kCornerAttribute);
    gl.glDisableVertexAttribArray(kUvAttribute);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glUseProgram(0);
}

// Deleting OpenGL objects needs a current context; the names are zeroed in either case, so that
// ensurePrograms() builds everything again. The picture itself is kept.
void VideoRenderNode::release() {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context && programsTried_) {
        QOpenGLFunctions& gl = *context->functions();
        gl.glDeleteProgram(programFull_);
        gl.glDeleteProgram(programVideo_);
        gl.glDeleteBuffers(1, &vertexBuffer_);
        textures_.release(gl);
    }
    programsTried_ = false;
    programFull_ = programVideo_ = vertexBuffer_ = 0;
    textures_ = {};
    // What was shown goes up again when the node next renders.
    uploadPending_ = picture_ != nullptr;
    uploaded_ = false;
}

void VideoRenderNode::releaseResources() {
    release();
}

// Names the state groups that render() alters, so the scene graph knows to set them again for its
// own drawing. A new kind of state change in render() has to be added here.
QSGRenderNode::StateFlags VideoRenderNode::changedStates() const {
    return BlendState | DepthState | ScissorState | StencilState;
}

// Promises that nothing is drawn outside rect(), which therefore has to follow the item size given
// to setItemSize().
QSGRenderNode::RenderingFlags VideoRenderNode::flags() const {
    return BoundedRectRendering;
}

QRectF VideoRenderNode::rect() const {
    return QRectF(QPointF(0, 0), itemSize_);
}

}  // namespace viewer
