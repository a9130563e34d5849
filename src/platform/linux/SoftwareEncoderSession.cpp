#include "platform/linux/SoftwareEncoderSession.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace platform {

namespace {

// Pictures that may wait behind the one being encoded; a further one is dropped, so that a slow
// encoder sheds pictures instead of falling ever further behind the screen.
constexpr int kMaxWaitingPictures = 2;

int thousandsOf(double bits) {
    return std::max(1, static_cast<int>(std::lround(bits / 1000)));
}

}  // namespace

bool SoftwareEncoderSettings::needsRebuildFor(const SoftwareEncoderSettings& other) const {
    return width != other.width || height != other.height || frameRate != other.frameRate ||
           std::string_view(preset) != other.preset || keyFrameInterval != other.keyFrameInterval;
}

bool SoftwareEncoderSettings::sameRatesAs(const SoftwareEncoderSettings& other) const {
    return averageKbps == other.averageKbps && maxKbps == other.maxKbps &&
           bufferKbits == other.bufferKbits;
}

SoftwareEncoderSession::SoftwareEncoderSession(int width, int height, VideoCodec codec,
                                               int expectedFps, QString encoderID)
    : width_(width),
      height_(height),
      codec_(codec),
      encoderID_(std::move(encoderID)),
      queue_(QStringLiteral("com.quorix.videoencoder")) {
    properties_.expectedFrameRate = expectedFps;
    properties_.profile =
        codec == VideoCodec::h264 ? EncoderProfile::h264High : EncoderProfile::hevcMain;
}

SoftwareEncoderSession::~SoftwareEncoderSession() = default;

bool SoftwareEncoderSession::configure(const VideoEncoderProperties& properties) {
    // Both libraries take 4:2:0 pictures only, which is all the capture hands out here; 4:4:4
    // stays with hardware encoders.
    const bool accepted = codec_ == VideoCodec::h264
                              ? properties.profile == EncoderProfile::h264High
                              : properties.profile == EncoderProfile::hevcMain;
    std::lock_guard lock(mutex_);
    properties_ = properties;
    return accepted;
}

bool SoftwareEncoderSession::prepare() {
    return queue_.sync([this] {
        if (isInvalidated() || !makeReady(currentSettings())) {
            return false;
        }
        if (!warmedUp_) {
            warmUp();
        }
        return true;
    });
}

// A library's first picture costs several times a later one (its buffers are touched for the
// first time); a plain grey picture takes that cost here, before the first picture of the
// screen, which then starts the stream with a key frame.
void SoftwareEncoderSession::warmUp() {
    I420Image grey(width_, height_);
    std::fill(grey.y().begin(), grey.y().end(), 128);
    std::fill(grey.u().begin(), grey.u().end(), 128);
    std::fill(grey.v().begin(), grey.v().end(), 128);
    if (!encodePicture(grey, nextFrameNumber_++, true).ok) {
        closeIfOpen();
        return;
    }
    warmedUp_ = true;
    std::lock_guard lock(mutex_);
    keyFrameCarried_ = true;
}

// Both encoders run at the configured frame rate and number the pictures themselves, so the
// times are not used. libx265 3.5 has no rate control for variable frame rates. libx264 has
// (b_vfr_input), but it then holds every picture back until the next one arrives, since it
// budgets a picture by the time until its successor: on a desktop that changes now and then,
// the last change would wait for the next.
void SoftwareEncoderSession::encode(SharedImage image, double, double, bool forceKeyFrame,
                                    OutputFn onOutput) {
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) {
            return;
        }
        if (waitingPictures_ >= kMaxWaitingPictures) {
            dropped = true;
            keyFrameCarried_ = keyFrameCarried_ || forceKeyFrame;
        } else {
            ++waitingPictures_;
        }
    }
    // The report of a dropped picture goes through the queue as well, so that handlers keep
    // the order in which pictures came.
    if (dropped) {
        queue_.async([this, onOutput = std::move(onOutput)] { reportDropped(onOutput); });
    } else {
        queue_.async(
            [this, image = std::move(image), forceKeyFrame, onOutput = std::move(onOutput)] {
                encodeQueued(image, forceKeyFrame, onOutput);
            });
    }
}

void SoftwareEncoderSession::setAverageBitRate(int bitsPerSecond) {
    std::lock_guard lock(mutex_);
    properties_.averageBitRate = bitsPerSecond;
}

void SoftwareEncoderSession::setDataRateLimits(double bytes, double seconds) {
    std::lock_guard lock(mutex_);
    properties_.dataRateLimitBytes = bytes;
    properties_.dataRateLimitSeconds = seconds;
}

void SoftwareEncoderSession::setExpectedFrameRate(int fps) {
    std::lock_guard lock(mutex_);
    properties_.expectedFrameRate = fps;
}

void SoftwareEncoderSession::setBaseLayerFrameRate(double fps) {
    // Kept, but without B-frames neither library can leave frames out of the references, so
    // every frame stays a reference and says so (dependedOnByOthers).
    std::lock_guard lock(mutex_);
    properties_.baseLayerFrameRate = fps;
}

void SoftwareEncoderSession::setPrioritizeSpeedOverQuality(bool prioritize) {
    std::lock_guard lock(mutex_);
    properties_.prioritizeSpeedOverQuality = prioritize;
}

void SoftwareEncoderSession::invalidate() {
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
    }
    // Runs after the picture in progress; the tasks in between see the flag and do nothing.
    queue_.sync([this] { closeIfOpen(); });
}

void SoftwareEncoderSession::appendNalUnit(std::vector<uint8_t>& data, const uint8_t* prefixed,
                                           size_t size) {
    data.insert(data.end(), prefixed, prefixed + size);
}

std::vector<uint8_t> SoftwareEncoderSession::bareNalUnit(const uint8_t* prefixed, size_t size) {
    constexpr size_t kLengthSize = 4;
    return size > kLengthSize ? std::vector<uint8_t>(prefixed + kLengthSize, prefixed + size)
                              : std::vector<uint8_t>{};
}

SoftwareEncoderSettings SoftwareEncoderSession::settingsFrom(
    const VideoEncoderProperties& properties) const {
    SoftwareEncoderSettings settings;
    settings.width = width_;
    settings.height = height_;
    settings.frameRate = std::max(1, properties.expectedFrameRate);
    settings.preset = presetFor(static_cast<double>(width_) * height_ * settings.frameRate,
                                properties.prioritizeSpeedOverQuality);
    const double intervalFromDuration =
        std::max(1.0, std::round(properties.maxKeyFrameIntervalDuration * settings.frameRate));
    settings.keyFrameInterval = std::max(
        1,
        static_cast<int>(std::min<double>(properties.maxKeyFrameInterval, intervalFromDuration)));
    settings.averageKbps = thousandsOf(properties.averageBitRate);
    // Rate control needs a cap from the start to take live changes; without a usable one the
    // cap is the average over one second.
    const bool capGiven = properties.dataRateLimitBytes > 0 && properties.dataRateLimitSeconds > 0;
    const double capBits = capGiven ? properties.dataRateLimitBytes * 8 : properties.averageBitRate;
    const double capSeconds = capGiven ? properties.dataRateLimitSeconds : 1;
    settings.maxKbps = thousandsOf(capBits / capSeconds);
    settings.bufferKbits = thousandsOf(capBits);
    return settings;
}

SoftwareEncoderSettings SoftwareEncoderSession::currentSettings() {
    VideoEncoderProperties properties;
    {
        std::lock_guard lock(mutex_);
        properties = properties_;
    }
    return settingsFrom(properties);
}

bool SoftwareEncoderSession::makeReady(const SoftwareEncoderSettings& wanted) {
    if (applied_ && !applied_->needsRebuildFor(wanted)) {
        if (applied_->sameRatesAs(wanted)) {
            return true;
        }
        if (changeRates(wanted)) {
            applied_ = wanted;
            return true;
        }
    }
    closeIfOpen();
    if (!openEncoder(wanted)) {
        return false;
    }
    applied_ = wanted;
    return true;
}

void SoftwareEncoderSession::encodeQueued(const SharedImage& image, bool forceKeyFrame,
                                          const OutputFn& onOutput) {
    bool keyFrame = forceKeyFrame;
    {
        std::lock_guard lock(mutex_);
        --waitingPictures_;
        if (invalidated_) {
            return;
        }
        // Taken even when this picture asks for a key frame itself: it answers both requests.
        keyFrame = std::exchange(keyFrameCarried_, false) || keyFrame;
    }
    EncodeResult result;
    if (image && image->width() == width_ && image->height() == height_ &&
        makeReady(currentSettings())) {
        result = encodePicture(*image, nextFrameNumber_++, keyFrame);
        if (!result.ok) {
            // The next picture starts a fresh encoder, with a key frame.
            closeIfOpen();
        }
    }
    if (!isInvalidated()) {
        onOutput(std::move(result));
    }
}

void SoftwareEncoderSession::reportDropped(const OutputFn& onOutput) {
    if (!isInvalidated()) {
        onOutput(EncodeResult{.ok = true, .dropped = true, .sample = std::nullopt});
    }
}

bool SoftwareEncoderSession::isInvalidated() {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

void SoftwareEncoderSession::closeIfOpen() {
    if (applied_) {
        closeEncoder();
        applied_.reset();
        warmedUp_ = false;
    }
}

}  // namespace platform
