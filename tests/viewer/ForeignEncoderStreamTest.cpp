// The decoder on streams that the project's own encoders do not make: FFmpeg's command-line
// tool encodes a test pattern with libx264 and libx265 (slices, 4:4:4, video range, range left
// unsaid; never B-frames, which hosts do not send) into a scratch folder, and every picture
// must come out whole, in the range the stream means, and equal to what the tool decodes.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/HelperProcess.h"
#include "FakeAudioSystem.h"
#include "RecordingPictureSink.h"
#include "platform/VideoDecoder.h"
#include "stream/OpusAudioPlayer.h"
#include "stream/StreamPacketsFromHost.h"
#include "viewer/StreamMediaPipeline.h"

namespace platform {
namespace {

// These tests run the ffmpeg tool to write an encoded file, cut that file into parameter sets and
// frames, and feed them to a VideoDecoder or to the whole media pipeline. The fixture finds the
// tool and owns the folder; run starts it, and parse turns its bytes into the sets a decoder is
// created from and the frames it is then given in order. The cut between frames relies on access
// unit delimiters, so each encode has to ask for aud=1. Size and frame count are shared by the
// encode commands and the checks on the result.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 12;

struct EncoderCase {
    const char* name;
    VideoDecoder::Codec codec;
    const char* pixelFormat;
    QStringList rangeArguments;  // empty: the stream says nothing about its range
    const char* encoderParameters;
    VideoPicture::Chroma chroma;
    bool fullRange;
};

// These tags go only with a stated range, through range below, so a case without range arguments
// leaves the colour description unsaid as well.
const QStringList kBt709 = {"-color_primaries", "bt709", "-color_trc", "bt709",
                            "-colorspace",      "bt709"};
// In ffmpeg's terms "tv" is the limited video range and "pc" the full one.
QStringList range(const char* value) {
    return QStringList{"-color_range", value} + kBt709;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncoderCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const EncoderCase& c, std::ostream* out) {
    *out << c.name;
}

// A stream's NAL units as bare units, split where the encoder put an access unit delimiter.
struct ParsedStream {
    // In stream order, without start codes or length prefixes: at most two for H.264 and three for
    // H.265.
    std::vector<std::vector<uint8_t>> sets;
    std::vector<std::vector<uint8_t>> frames;  // each a run of length-prefixed units
};

// Splits at the three-byte start code 00 00 01. The spans point into the caller's bytes, which
// must outlive them. Anything before the first start code is dropped, and input without one gives
// no units.
std::vector<std::span<const uint8_t>> annexBUnits(std::span<const uint8_t> bytes) {
    std::vector<std::span<const uint8_t>> units;
    size_t start = std::string::npos;
    size_t at = 0;
    // Adding to the position, rather than subtracting from the size, keeps input shorter than
    // three bytes from wrapping the unsigned size.
    while (at + 3 <= bytes.size()) {
        if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = at;
                // A four-byte start code is matched at its last three bytes, so its leading zero
                // still hangs on the unit before. In 00 00 00 01 67 42 00 00 00 01 68 the second
                // match is at offset 7, and trimming back to 6 leaves 67 42. A NAL unit does not
                // itself end in a zero byte, so nothing of it is lost.
                while (end > start && bytes[end - 1] == 0)
                    --end;
                units.push_back(bytes.subspan(start, end - start));
            }
            at += 3;
            start = at;
        } else {
            ++at;
        }
    }
    // The last unit has no start code after it to close it, so it runs to the end of the input. A
    // start code that is itself the end adds nothing.
    if (start != std::string::npos && start < bytes.size())
        units.push_back(bytes.subspan(start));
    return units;
}

// The prefix is the unit's size in four bytes, most significant first, and does not count itself:
// a unit of 8 bytes becomes 00 00 00 08 and then its bytes.
void appendUnit(std::vector<uint8_t>& frame, std::span<const uint8_t> unit) {
    const auto length = static_cast<uint32_t>(unit.size());
    frame.insert(frame.end(), {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                               uint8_t(length)});
    frame.insert(frame.end(), unit.begin(), unit.end());
}

// Sets are collected wherever they stand; other units go to the frame opened by the latest
// delimiter, and are dropped if none has come yet. The result holds copies, so the file's bytes
// may go once this returns.
ParsedStream parse(const QByteArray& file, VideoDecoder::Codec codec) {
    ParsedStream stream;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file.constData()),
                                 static_cast<size_t>(file.size()));
    for (const auto unit : annexBUnits(bytes)) {
        // H.264 keeps the type in the low five bits of the first byte, so 0x67 is 7. H.265 keeps
        // it in the six bits below the top one, so 0x42 is 33.
        const int type =
            codec == VideoDecoder::Codec::h264 ? unit[0] & 0x1f : (unit[0] >> 1) & 0x3f;
        const bool delimiter = codec == VideoDecoder::Codec::h264 ? type == 9 : type == 35;
        // For H.264 these are the sequence and picture sets; for H.265 a video set comes before
        // those two.
        const bool set =
            codec == VideoDecoder::Codec::h264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
        if (delimiter) {
            // One delimiter opens one frame, however many slices follow, so a picture in four
            // slices stays together. The delimiter itself is not stored.
            stream.frames.emplace_back();
        } else if (set) {
            // Encoders may repeat the sets at later key frames. Those repeats are dropped here and
            // do not end up in a frame either.
            if (stream.sets.size() < (codec == VideoDecoder::Codec::h264 ? 2u : 3u))
                stream.sets.emplace_back(unit.begin(), unit.end());
        } else if (!stream.frames.empty()) {
            appendUnit(stream.frames.back(), unit);
        }
    }
    return stream;
}

// Serves both TEST_P and TEST_F. GetParam has a value only in the former, so the shared helpers
// take what they need as arguments.
class ForeignEncoderStreamTest : public ::testing::TestWithParam<EncoderCase> {
protected:
    void SetUp() override {
        ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        // A machine without the tool skips these tests instead of failing them. Skipping in SetUp
        // also keeps the test body from running.
        if (ffmpeg.isEmpty())
            GTEST_SKIP() << "no ffmpeg";
        ASSERT_TRUE(scratch.isValid());
    }

    // Runs the tool; false (with its messages in the failure) when it fails. A plain fork and
    // exec rather than QProcess, whose way of starting a child ThreadSanitizer cannot follow.
    bool run(const QStringList& arguments) {
        // These come before the caller's arguments. With -y an existing output is overwritten
        // without a question that nobody would answer.
        std::vector<std::string> argv = {"-hide_banner", "-loglevel", "error", "-y"};
        for (const QString& argument : arguments)
            argv.push_back(argument.toStdString());
        support::HelperProcess process(
            ffmpeg.toStdString(), std::move(argv),
            scratch.filePath(QStringLiteral("ffmpeg.log")).toStdString());
        if (process.waitForExit(std::chrono::seconds(60)) != 0) {
            ADD_FAILURE() << process.log();
            return false;
        }
        return true;
    }

    // `frames` pictures of the test pattern in `pixelFormat`, encoded by libx264 without
    // B-frames and with access unit delimiters; none (with the reason in the failure) when the
    // tool or the file fails.
    std::optional<ParsedStream> encodeH264(int frames, const char* pixelFormat) {
        // The extension makes the tool write a bare H.264 stream with start codes, which is the
        // form parse reads.
        const QString encoded = scratch.filePath("stream.h264");
        if (!run({"-f", "lavfi", "-i",
                  QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(kWidth).arg(kHeight),
                  "-frames:v", QString::number(frames), "-pix_fmt", pixelFormat, "-c:v", "libx264",
                  "-bf", "0", "-x264-params", "aud=1", encoded}))
            return std::nullopt;
        QFile file(encoded);
        // ASSERT macros need a function returning void, so the failure is recorded by hand and the
        // caller asserts on the empty result.
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << encoded.toStdString();
            return std::nullopt;
        }
        return parse(file.readAll(), VideoDecoder::Codec::h264);
    }

    QString ffmpeg;
    // GoogleTest builds a new fixture for each test, so fixed file names cannot clash between
    // tests.
    QTemporaryDir scratch;
};

// Encodes, has the tool decode its own file as the reference, then compares picture by picture.
// Both standards define decoding exactly, so luma can be held to equal bytes; chroma is checked by
// layout alone.
TEST_P(ForeignEncoderStreamTest, EveryPictureDecodesWholeInTheRangeTheStreamMeans) {
    const EncoderCase& c = GetParam();
    const bool h264 = c.codec == VideoDecoder::Codec::h264;
    const QString encoded = scratch.filePath(h264 ? "stream.h264" : "stream.h265");
    const QString decoded = scratch.filePath("stream.yuv");
    QStringList encode = {
        "-f",        "lavfi",
        "-i",        QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(kWidth).arg(kHeight),
        "-frames:v", QString::number(kFrames),
        "-pix_fmt",  c.pixelFormat};
    // These describe the output, so they have to stand after the input and before the output's
    // name.
    encode += c.rangeArguments;
    encode += {"-c:v", h264 ? "libx264" : "libx265",           "-bf",
               "0",    h264 ? "-x264-params" : "-x265-params", c.encoderParameters,
               encoded};
    ASSERT_TRUE(run(encode));
    // In the decoder's own layout: no conversion of the range.
    ASSERT_TRUE(run({"-i", encoded, "-f", "rawvideo", decoded}));

    QFile file(encoded);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const ParsedStream stream = parse(file.readAll(), c.codec);
    // This count is the number of delimiters found, and it guards the indexing of frames in the
    // loop below.
    ASSERT_EQ(stream.frames.size(), size_t(kFrames));
    QFile reference(decoded);
    ASSERT_TRUE(reference.open(QIODevice::ReadOnly));
    const QByteArray pictures = reference.readAll();
    // With 4:2:0 each chroma plane is 160 x 120 = 19200 samples, so a picture is 76800 + 2 x 19200
    // = 115200 bytes; with 4:4:4 it is 3 x 76800 = 230400. One byte per sample is assumed.
    const int chromaSamples =
        c.chroma == VideoPicture::Chroma::full444 ? kWidth * kHeight : (kWidth / 2) * (kHeight / 2);
    const size_t pictureSize = size_t(kWidth) * kHeight + 2 * size_t(chromaSamples);
    ASSERT_EQ(size_t(pictures.size()), pictureSize * kFrames);

    const auto decoder = VideoDecoder::create(c.codec, stream.sets);
    ASSERT_TRUE(decoder);
    // One decoder takes the frames in stream order, because later ones are predicted from earlier
    // ones. Without B-frames nothing is reordered, so each call must return its own picture.
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE(frame);
        const auto picture = decoder->decode(stream.frames[frame]);
        // There are two levels of failure: an empty outer value means the frame did not decode, an
        // empty inner one that it decoded to a layout the decoder does not hand out.
        ASSERT_TRUE(picture) << "frame failed";
        ASSERT_TRUE(*picture) << "layout not taken";
        const VideoPicture& p = **picture;
        ASSERT_EQ(p.width, kWidth);
        ASSERT_EQ(p.height, kHeight);
        EXPECT_EQ(p.chroma, c.chroma);
        EXPECT_EQ(p.fullRange, c.fullRange);
        // Raw pictures lie back to back with luma first, so frame 3 of a 4:2:0 case starts at byte
        // 345600.
        const char* expectedLuma = pictures.constData() + pictureSize * frame;
        for (int row = 0; row < kHeight; ++row) {
            // Row by row, because the decoder's rows lie a stride apart while the reference rows
            // are packed at exactly the width.
            ASSERT_EQ(std::memcmp(p.planes[0] + ptrdiff_t(row) * p.strides[0],
                                  expectedLuma + ptrdiff_t(row) * kWidth, kWidth),
                      0)
                << "luma row " << row;
        }
    }
}

// 4:2:2 decodes, but no renderer takes it: the session hears why instead of going live black.
TEST_F(ForeignEncoderStreamTest, PicturesInALayoutNoRendererTakesAreReportedNotShown) {
    const std::optional<ParsedStream> encoded = encodeH264(3, "yuv422p");
    ASSERT_TRUE(encoded);
    const ParsedStream& stream = *encoded;
    ASSERT_EQ(stream.sets.size(), 2u);

    FakeAudioSystem audio;
    stream::OpusAudioPlayer player{std::nullopt, audio};
    viewer::test::RecordingPictureSink sink;
    viewer::StreamMediaPipeline pipeline(player, &sink);
    int firstFrames = 0;
    std::vector<QString> failures;
    pipeline.setCallbacks({.onFirstFrameRendered = [&] { ++firstFrames; },
                           .onVideoFailed = [&](QString reason) { failures.push_back(reason); }});
    // The configuration goes first, with the sequence set before the picture set, as the encoder
    // wrote them.
    pipeline.tryHandleMediaPacket(*stream::buildH264Config({uint16_t(kWidth), uint16_t(kHeight),
                                                            stream.sets[0], stream.sets[1]}),
                                  false);
    for (size_t frame = 0; frame < stream.frames.size(); ++frame)
        pipeline.tryHandleMediaPacket(
            stream::buildVideoFrame(frame == 0 ? stream::kVideoFlagKeyFrame : 0,
                                    uint32_t(frame * 33), stream.frames[frame]),
            false);
    // Packets are worked off on the pipeline's queue, so the sink and the counters may be read
    // only once it has run dry.
    pipeline.waitUntilIdle();

    EXPECT_TRUE(sink.pictures.empty());
    EXPECT_EQ(firstFrames, 0);
    // Three frames were sent but one failure is expected: the reason is told once, not for each
    // picture.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures.front().contains(QStringLiteral("layout")))
        << failures.front().toStdString();
}

// A truncated SEI message in every frame makes libavcodec print an error line for each, and
// says nothing about the picture: every frame still comes out.
TEST_F(ForeignEncoderStreamTest, AHarmlessErrorLineOnEveryFrameFailsNoFrame) {
    const std::optional<ParsedStream> encoded = encodeH264(6, "yuv420p");
    ASSERT_TRUE(encoded);
    const ParsedStream& stream = *encoded;
    ASSERT_EQ(stream.frames.size(), 6u);
    // User data of 100 bytes announced, four given.
    const std::vector<uint8_t> truncatedSei = {0x06, 0x05, 0x64, 0x11, 0x22, 0x33, 0x44, 0x80};

    const auto decoder = VideoDecoder::create(VideoDecoder::Codec::h264, stream.sets);
    ASSERT_TRUE(decoder);
    for (size_t frame = 0; frame < stream.frames.size(); ++frame) {
        SCOPED_TRACE(frame);
        std::vector<uint8_t> units;
        // The SEI unit goes ahead of the slices, where H.264 wants it within an access unit.
        // Frames are runs of prefixed units, so joining two runs gives a valid frame.
        appendUnit(units, truncatedSei);
        units.insert(units.end(), stream.frames[frame].begin(), stream.frames[frame].end());
        const auto picture = decoder->decode(units);
        ASSERT_TRUE(picture) << "frame failed";
        ASSERT_TRUE(*picture);
        EXPECT_EQ((**picture).width, kWidth);
    }
}

using Codec = VideoDecoder::Codec;
using Chroma = VideoPicture::Chroma;

// Where the range is unsaid, video range is expected. The last argument names each case after its
// name field, which must therefore be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Encoders, ForeignEncoderStreamTest,
    ::testing::Values(
        EncoderCase{"H264Slices", Codec::h264, "yuv420p", range("tv"), "aud=1:slices=4",
                    Chroma::subsampled420, false},
        EncoderCase{"H264FullRange444", Codec::h264, "yuv444p", range("pc"), "aud=1:slices=2",
                    Chroma::full444, true},
        EncoderCase{
            "H264RangeUnsaid", Codec::h264, "yuv420p", {}, "aud=1", Chroma::subsampled420, false},
        EncoderCase{"HevcSlices", Codec::hevc, "yuv420p", range("tv"),
                    "aud=1:slices=4:bframes=0:log-level=error", Chroma::subsampled420, false},
        EncoderCase{"HevcFullRange444", Codec::hevc, "yuv444p", range("pc"),
                    "aud=1:bframes=0:log-level=error", Chroma::full444, true},
        EncoderCase{"HevcRangeUnsaid",
                    Codec::hevc,
                    "yuv420p",
                    {},
                    "aud=1:bframes=0:log-level=error",
                    Chroma::subsampled420,
                    false}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace platform
