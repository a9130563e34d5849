#include "platform/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// The NAL units of a frame, or none when the bytes are not exactly a run of units each after
// its 4-byte big-endian length.
std::optional<std::vector<std::span<const uint8_t>>> unitsOf(std::span<const uint8_t> data) {
    std::vector<std::span<const uint8_t>> units;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4)
            return std::nullopt;
        const size_t length = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) |
                              (size_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        if (length == 0 || length > data.size() - at)
            return std::nullopt;
        units.push_back(data.subspan(at, length));
        at += length;
    }
    if (units.empty())
        return std::nullopt;
    return units;
}

// Exp-Golomb and fixed-width fields of a NAL unit's payload, with the emulation prevention
// bytes taken out first. Reading past the end fails the reader instead of inventing bits.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> escaped) {
        int zeros = 0;
        for (const uint8_t byte : escaped) {
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    bool ok() const { return ok_; }

    uint32_t bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    uint32_t ue() {
        int leadingZeros = 0;
        while (ok_ && bits(1) == 0) {
            if (++leadingZeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << leadingZeros) - 1) + bits(leadingZeros);
    }
    int32_t se() {
        const uint32_t code = ue();
        return code & 1 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

bool hasChromaFormatFields(uint32_t profileIdc) {
    switch (profileIdc) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void skipScalingList(BitReader& reader, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        if (next != 0)
            next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// libavcodec speaks of some damage only in its log: the HEVC decoder makes up a picture for a
// reference it never received, and the H.264 decoder conceals slice data it could not read,
// and each says so in an error line, nothing more. Those two lines mark the frame as damaged;
// other lines are no verdict on it. While a decode call runs, the lines of its codec context
// (from the calling thread or from the slice threads) are kept off the console; every other
// line goes to libavcodec's own printer as before.
bool reportsDamage(const char* format) {
    return std::strstr(format, "Could not find ref with POC") != nullptr ||
           std::strstr(format, "error while decoding MB") != nullptr;
}

std::mutex watchedLock;
std::vector<std::pair<const void*, std::atomic<bool>*>> watchedContexts;

void logLine(void* context, int level, const char* format, va_list arguments) {
    {
        std::lock_guard lock(watchedLock);
        const auto watched =
            std::find_if(watchedContexts.begin(), watchedContexts.end(),
                         [context](const auto& entry) { return entry.first == context; });
        if (watched != watchedContexts.end()) {
            if (level <= AV_LOG_ERROR && reportsDamage(format))
                *watched->second = true;
            return;
        }
    }
    av_log_default_callback(context, level, format, arguments);
}

// Watches one codec context's log lines for the decode call of its lifetime.
class DamageWatch {
public:
    explicit DamageWatch(const AVCodecContext* context) : context_(context) {
        static std::once_flag installed;
        std::call_once(installed, [] { av_log_set_callback(logLine); });
        std::lock_guard lock(watchedLock);
        watchedContexts.emplace_back(context_, &damaged_);
    }
    ~DamageWatch() {
        std::lock_guard lock(watchedLock);
        std::erase_if(watchedContexts,
                      [this](const auto& entry) { return entry.first == context_; });
    }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool sawDamage() const { return damaged_; }

private:
    const AVCodecContext* context_;
    std::atomic<bool> damaged_ = false;
};

// What the SPS says about frame numbers, and the frame number of the last reference picture.
struct FrameNumbering {
    int frameNumBits = 0;
    bool separateColourPlane = false;
    std::optional<uint32_t> previousReference;

    // None when the SPS cannot be read or allows gaps in the numbering, which then say nothing.
    static std::unique_ptr<FrameNumbering> fromSps(std::span<const uint8_t> sps) {
        if (sps.size() < 4)
            return nullptr;
        BitReader reader(sps.subspan(1));
        auto numbering = std::make_unique<FrameNumbering>();
        const uint32_t profileIdc = reader.bits(8);
        reader.bits(16);  // constraint flags and level
        reader.ue();      // seq_parameter_set_id
        if (hasChromaFormatFields(profileIdc)) {
            const uint32_t chromaFormatIdc = reader.ue();
            if (chromaFormatIdc == 3)
                numbering->separateColourPlane = reader.bits(1);
            reader.ue();  // bit depths
            reader.ue();
            reader.bits(1);  // qpprime_y_zero_transform_bypass_flag
            if (reader.bits(1)) {
                const int lists = chromaFormatIdc != 3 ? 8 : 12;
                for (int i = 0; i < lists && reader.ok(); ++i) {
                    if (reader.bits(1))
                        skipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
        numbering->frameNumBits = static_cast<int>(reader.ue()) + 4;
        const uint32_t pocType = reader.ue();
        if (pocType == 0) {
            reader.ue();
        } else if (pocType == 1) {
            reader.bits(1);
            reader.se();
            reader.se();
            const uint32_t cycle = reader.ue();
            for (uint32_t i = 0; i < cycle && i < 256 && reader.ok(); ++i)
                reader.se();
        }
        reader.ue();  // max_num_ref_frames
        const bool gapsAllowed = reader.bits(1);
        if (!reader.ok() || gapsAllowed || numbering->frameNumBits > 16)
            return nullptr;
        return numbering;
    }
};

// libavcodec's decoder of one stream format.
class LibavVideoDecoder final : public VideoDecoder {
public:
    LibavVideoDecoder(AVCodecContext* context, std::unique_ptr<FrameNumbering> numbering);
    ~LibavVideoDecoder() override;
    LibavVideoDecoder(const LibavVideoDecoder&) = delete;
    LibavVideoDecoder& operator=(const LibavVideoDecoder&) = delete;

    std::optional<SharedVideoPicture> decode(std::span<const uint8_t> data) override;

private:
    bool frameNumberFollows(std::span<const std::span<const uint8_t>> units);

    AVCodecContext* context_;
    AVPacket* packet_;
    std::unique_ptr<FrameNumbering> numbering_;  // H.264 only
};

}  // namespace

std::unique_ptr<VideoDecoder> VideoDecoder::create(Codec codec,
                                                   const std::vector<std::vector<uint8_t>>& sets) {
    const AVCodec* decoder =
        avcodec_find_decoder(codec == Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!decoder)
        return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (!context)
        return nullptr;
    // One picture out for every frame in, before the call returns: slice threads only (frame
    // threads would hold pictures back), no delay.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags2 &= ~AV_CODEC_FLAG2_FAST;
    // Damage must come out as an error, not as a concealed picture.
    context->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Parameter sets that do not parse refuse the decoder when it opens.
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;

    size_t extradataSize = 0;
    for (const auto& set : sets)
        extradataSize += sizeof kStartCode + set.size();
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) {
        avcodec_free_context(&context);
        return nullptr;
    }
    uint8_t* at = context->extradata;
    for (const auto& set : sets) {
        at = std::copy(std::begin(kStartCode), std::end(kStartCode), at);
        at = std::copy(set.begin(), set.end(), at);
    }
    context->extradata_size = static_cast<int>(extradataSize);

    std::unique_ptr<FrameNumbering> numbering;
    if (codec == Codec::h264 && !sets.empty())
        numbering = FrameNumbering::fromSps(sets.front());
    if (avcodec_open2(context, decoder, nullptr) != 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    // An H.264 frame is judged by what the decoder gives, the frame's own error flags, the log
    // lines that mean damage and the reference check: a minor fault elsewhere in it (a
    // truncated SEI message) aborts nothing. The HEVC decoder passes over a slice it cannot
    // read in silence unless told to stop, so it stays told.
    if (codec == Codec::h264)
        context->err_recognition &= ~AV_EF_EXPLODE;
    return std::make_unique<LibavVideoDecoder>(context, std::move(numbering));
}

LibavVideoDecoder::LibavVideoDecoder(AVCodecContext* context,
                                     std::unique_ptr<FrameNumbering> numbering)
    : context_(context), packet_(av_packet_alloc()), numbering_(std::move(numbering)) {}

LibavVideoDecoder::~LibavVideoDecoder() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

// libavcodec fills the frame that a lost reference leaves behind with a copy of the picture
// before it and decodes on without a word, so the numbering of H.264 reference pictures is
// checked here: a reference picture must carry the previous reference's frame number or the
// next one.
bool LibavVideoDecoder::frameNumberFollows(std::span<const std::span<const uint8_t>> units) {
    if (!numbering_)
        return true;
    for (const auto unit : units) {
        const int type = unit[0] & 0x1f;
        if (type != 1 && type != 5)
            continue;
        const bool reference = (unit[0] >> 5) & 3;
        BitReader reader(unit.subspan(1));
        reader.ue();  // first_mb_in_slice
        reader.ue();  // slice_type
        reader.ue();  // pic_parameter_set_id
        if (numbering_->separateColourPlane)
            reader.bits(2);
        const uint32_t frameNum = reader.bits(numbering_->frameNumBits);
        if (!reader.ok())
            return false;
        const uint32_t modulus = 1u << numbering_->frameNumBits;
        const auto& previous = numbering_->previousReference;
        const bool follows = type == 5 || !previous || frameNum == *previous ||
                             frameNum == (*previous + 1) % modulus;
        if (!follows) {
            numbering_->previousReference.reset();
            return false;
        }
        if (reference)
            numbering_->previousReference = frameNum;
        return true;  // every slice of a picture carries the same number
    }
    return true;
}

std::optional<SharedVideoPicture> LibavVideoDecoder::decode(std::span<const uint8_t> data) {
    const auto units = unitsOf(data);
    const auto failed = [this] {
        // Forget the damaged references, so nothing built on them comes out later.
        avcodec_flush_buffers(context_);
        return std::nullopt;
    };
    if (!units || !frameNumberFollows(*units))
        return failed();

    // A length prefix and a start code are both four bytes: the frame is rewritten in place.
    if (av_new_packet(packet_, static_cast<int>(data.size())) != 0)
        return failed();
    std::memcpy(packet_->data, data.data(), data.size());
    for (const auto unit : *units) {
        const size_t offset = static_cast<size_t>(unit.data() - data.data()) - sizeof kStartCode;
        std::memcpy(packet_->data + offset, kStartCode, sizeof kStartCode);
    }
    std::shared_ptr<AVFrame> frame;
    bool damaged = false;
    {
        DamageWatch watch(context_);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent != 0)
            return failed();
        for (;;) {
            std::shared_ptr<AVFrame> next(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
            if (!next || avcodec_receive_frame(context_, next.get()) != 0)
                break;
            frame = std::move(next);
        }
        damaged = watch.sawDamage();
    }
    if (damaged || !frame || frame->decode_error_flags != 0 ||
        (frame->flags & AV_FRAME_FLAG_CORRUPT))
        return failed();

    VideoPicture::Chroma chroma;
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            chroma = VideoPicture::Chroma::subsampled420;
            break;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            chroma = VideoPicture::Chroma::full444;
            break;
        default:
            // Decoded, but in a layout the renderer cannot draw.
            return SharedVideoPicture{};
    }
    auto picture = std::make_shared<VideoPicture>();
    picture->width = frame->width;
    picture->height = frame->height;
    picture->chroma = chroma;
    // The codec standards mean video range when a stream does not say (our hosts say full).
    picture->fullRange = frame->color_range == AVCOL_RANGE_JPEG ||
                         frame->format == AV_PIX_FMT_YUVJ420P ||
                         frame->format == AV_PIX_FMT_YUVJ444P;
    for (int plane = 0; plane < 3; ++plane) {
        picture->planes[plane] = frame->data[plane];
        picture->strides[plane] = frame->linesize[plane];
    }
    picture->owner = std::move(frame);
    return SharedVideoPicture(std::move(picture));
}

}  // namespace platform
