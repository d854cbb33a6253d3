// Media files made here with sox and ffmpeg decode to 16 kHz mono at their length; damaged or
// foreign files are refused with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "made_media.h"
#include "media_decode.h"
#include "pcm_wav.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using vestral::testing::read_bytes;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

std::string le(uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// A 16-bit mono PCM WAV of `samples` silent samples that declares `rate`.
std::string wav(uint32_t rate, std::size_t samples) {
    const auto data = static_cast<uint32_t>(2 * samples);
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) + le(2 * rate, 4) + le(2, 2) +
           le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

struct WavHeader {
    uint16_t tag = 1, channels = 1, bits = 16;
    uint32_t rate = 16000;
    std::string before_data;  // chunks between the format and the data
    int64_t data_size_change = 0;  // declared data bytes past (or short of) those present
    uint32_t mask = 4;             // the extensible format's channel mask
    uint16_t sub_format = 1;       // and the format it names: 1 PCM, 3 float
};

// A WAV of the given data bytes; the extensible format tag (0xFFFE) names its format in its sub-format.
std::string wav_file(const std::string& data, const WavHeader& h) {
    const uint32_t block = h.channels * h.bits / 8;
    std::string format = le(h.tag, 2) + le(h.channels, 2) + le(h.rate, 4) + le(h.rate * block, 4) + le(block, 2) + le(h.bits, 2);
    if (h.tag == 0xFFFE) {
        format += le(22, 2) + le(h.bits, 2) + le(h.mask, 4) + le(h.sub_format, 2) +
                  std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    }
    const std::string body = "WAVEfmt " + le(static_cast<uint32_t>(format.size()), 4) + format + h.before_data + "data" +
                             le(static_cast<uint32_t>(static_cast<int64_t>(data.size()) + h.data_size_change), 4) + data;
    return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

// A WAV of the given 16-bit samples.
std::string wav_of(const std::vector<int16_t>& samples, const WavHeader& h) {
    std::string data;
    for (int16_t v : samples) data += le(static_cast<uint16_t>(v), 2);
    return wav_file(data, h);
}

// The process's peak resident memory in KiB, after `clear_refs` reset it.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads the decoder through in 30 s windows: all of its `seconds`, within 64 MiB more than before.
void expect_windows_in_bounded_memory(MediaDecoder& decoder, uint64_t seconds) {
    reset_peak_rss();
    const long before = peak_rss_kib();
    ASSERT_GT(before, 0);
    uint64_t total = 0;
    for (;;) {
        auto window = decoder.read(kDecodeSampleRate * 30);
        ASSERT_TRUE(window) << window.error();
        if (window->empty()) break;
        total += window->size();
    }
    EXPECT_EQ(total, seconds * kDecodeSampleRate);
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB above the peak before decoding";
}

constexpr double kSeconds = 1.5;
constexpr double kMaxSeconds = 60;

class MediaDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // 1.5 s of a 44.1 kHz stereo tone, then each container and codec from it; the tests write
        // beside them, so each takes a copy.
        const std::filesystem::path made = testing::media_made_once(
            "vestral-media-tone",
            "sox -n -r 44100 -c 2 -b 16 tone.wav synth 1.5 sine 440; sox tone.wav tone.flac; "
            "ffmpeg -loglevel error -y -i tone.wav -c:a libmp3lame -b:a 128k tone.mp3; "
            "ffmpeg -loglevel error -y -i tone.wav -c:a libvorbis tone.ogg; "
            "ffmpeg -loglevel error -y -f lavfi -i color=c=black:s=64x48:r=10 -i tone.wav -shortest -c:v mpeg4 -c:a aac clip.mp4");
        ASSERT_FALSE(made.empty()) << "sox or ffmpeg could not write the tone's files";
        std::filesystem::copy(made, dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    static TempDir* dir_;
};
TempDir* MediaDecodeTest::dir_ = nullptr;

TEST_F(MediaDecodeTest, DecodesEachFormatToItsLength) {
    // The tolerance is one codec frame at 16 kHz (encoder padding is the codec's own).
    struct Case {
        const char* file;
        double frame;
    };
    for (const Case& c : {Case{"tone.wav", 1}, Case{"tone.flac", 1}, Case{"tone.mp3", 1152 * 16000.0 / 44100},
                          Case{"tone.ogg", 2048 * 16000.0 / 44100}, Case{"clip.mp4", 1024 * 16000.0 / 44100}}) {
        auto samples = decode_media_to_mono_16k(read_bytes(dir_->path() / c.file), kMaxSeconds);
        ASSERT_TRUE(samples) << c.file << ": " << samples.error();
        EXPECT_NEAR(static_cast<double>(samples->size()), kSeconds * kDecodeSampleRate, c.frame + 1) << c.file;
        float peak = 0;
        for (float s : *samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.3f) << c.file << " decoded to silence";
    }
}

// Only whole 16-bit PCM WAVs at 16 kHz in one channel are read without FFmpeg; chunks before their data are
// skipped, padded to an even size.
TEST(PcmWav, TakesOnlyWholeFilesInTheEnginesFormat) {
    const std::vector<int16_t> samples{1, -2, 3, -4, 5};
    const std::string odd_list = "LIST" + le(3, 4) + "abc" + std::string(1, '\0');
    struct Case {
        const char* what;
        WavHeader header;
        bool taken;
    } cases[] = {{"plain", {}, true},
                 {"an odd-sized chunk before the data", {1, 1, 16, 16000, odd_list, 0}, true},
                 {"two channels", {1, 2, 16, 16000, "", 0}, false},
                 {"44.1 kHz", {1, 1, 16, 44100, "", 0}, false},
                 {"8-bit", {1, 1, 8, 16000, "", 0}, false},
                 {"extensible format", {0xFFFE, 1, 16, 16000, "", 0}, false},
                 {"data cut short", {1, 1, 16, 16000, "", 2}, false},
                 {"odd data size", {1, 1, 16, 16000, "", -1}, false},
                 {"data size left at 0 before the data", {1, 1, 16, 16000, "", -10}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = wav_of(samples, c.header);
        const auto data = pcm16_mono_16k_samples(file);
        ASSERT_EQ(data.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(data->size(), 2 * samples.size());
        }
    }
    const std::string plain = wav_of(samples, {});
    EXPECT_FALSE(pcm16_mono_16k_samples(plain.substr(0, 30))) << "format chunk cut short";
    EXPECT_FALSE(pcm16_mono_16k_samples("RIFF" + le(4, 4) + "WAVE")) << "no data chunk";
    // A header written before its data, as a recorder or a pipe writes it, holds the samples after it.
    const std::vector<int16_t> second(kDecodeSampleRate, 1000);
    auto streamed = decode_media_to_mono_16k(wav_of(second, {.data_size_change = -2 * kDecodeSampleRate}), kMaxSeconds);
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->size(), second.size());
}

// The engine's format decodes without FFmpeg to the very samples FFmpeg gives for the same samples under a
// header only FFmpeg reads, the extreme values included; and the windows of a read follow each other.
TEST_F(MediaDecodeTest, TheEnginesFormatDecodesAsFfmpegDecodesIt) {
    std::vector<int16_t> samples;
    for (int i = 0; i < 40000; ++i) samples.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
    samples[1] = 32767;
    const auto native = decode_media_to_mono_16k(wav_of(samples, {1, 1, 16, 16000, "LIST" + le(1, 4) + "x" + std::string(1, '\0'), 0}), kMaxSeconds);
    const auto ffmpeg = decode_media_to_mono_16k(wav_of(samples, {0xFFFE, 1, 16, 16000, "", 0}), kMaxSeconds);
    ASSERT_TRUE(native) << native.error();
    ASSERT_TRUE(ffmpeg) << ffmpeg.error();
    ASSERT_EQ(native->size(), samples.size());
    EXPECT_EQ(*native, *ffmpeg);
    EXPECT_EQ((*native)[0], -1.0f);
    const std::string bytes = wav_of(samples, {});
    auto decoder = MediaDecoder::open(bytes, kMaxSeconds);
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_EQ(decoder->declared_seconds(), 2.5);
    std::vector<float> windows;
    for (auto w = decoder->read(16000); w && !w->empty(); w = decoder->read(16000)) windows.insert(windows.end(), w->begin(), w->end());
    EXPECT_EQ(windows, *native);
    const auto empty = decode_media_to_mono_16k(wav_of({}, {}), kMaxSeconds);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the media holds no audio samples");
    const auto long_one = MediaDecoder::open(bytes, 2);
    ASSERT_FALSE(long_one);
    EXPECT_EQ(long_one.error(), "the audio is longer than 2 s, the most this kernel transcribes at once");
}

// A file too short to give one sample at 16 kHz (shorter than the resampler's filter) holds no
// samples, as one without any does; a single sample needs no resampling at 16 kHz.
TEST(MediaDecodeShort, AFileWithoutASampleAt16KHzHoldsNone) {
    struct Case {
        uint32_t rate;
        std::size_t samples;
        std::size_t decoded;  // 0: refused
    } cases[] = {{44100, 0, 0}, {44100, 1, 0}, {48000, 16, 0}, {16000, 1, 1}, {8000, 32, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.samples << " at " << c.rate << " Hz");
        // The extensible header has FFmpeg read even the engine's own format.
        auto got = decode_media_to_mono_16k(wav_of(std::vector<int16_t>(c.samples, 1000), {0xFFFE, 1, 16, c.rate}), kMaxSeconds);
        if (c.decoded == 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "the media holds no audio samples");
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->size(), c.decoded);
        }
    }
}

TEST_F(MediaDecodeTest, RefusesDamagedAndForeignFiles) {
    std::string flac = read_bytes(dir_->path() / "tone.flac");
    std::string mp4 = read_bytes(dir_->path() / "clip.mp4");
    std::string mp3 = read_bytes(dir_->path() / "tone.mp3");
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    for (const Case& c : {Case{"text", "this is a transcript, not audio\n", "not a media file"},
                          Case{"empty", "", "not a media file"},
                          Case{"flac cut in half", flac.substr(0, flac.size() / 2), "the audio could not be decoded"},
                          Case{"mp4 cut in half", mp4.substr(0, mp4.size() / 2), "not a media file"},
                          Case{"mp3 cut in half", mp3.substr(0, mp3.size() / 2), "truncated"}}) {
        auto samples = decode_media_to_mono_16k(c.bytes, kMaxSeconds);
        ASSERT_FALSE(samples) << c.what;
        EXPECT_NE(samples.error().find(c.reason), std::string::npos) << c.what << ": " << samples.error();
    }
}

TEST_F(MediaDecodeTest, VideoWithoutSoundHasNoAudioTrack) {
    run("ffmpeg -loglevel error -y -f lavfi -i color=c=black:s=64x48:r=10 -t 1 -c:v mpeg4 " + path("silent.mp4"));
    auto samples = decode_media_to_mono_16k(read_bytes(dir_->path() / "silent.mp4"), kMaxSeconds);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), "the media has no decodable audio track");
}

// A tiny file at a rate of 1 Hz would resample into hours: rates outside 1 kHz to 384 kHz are
// refused before anything is decoded.
TEST_F(MediaDecodeTest, SampleRatesOutsideTheRangeAreRefused) {
    struct Case {
        uint32_t rate;
        std::size_t samples;
        bool accepted;
    } cases[] = {{1, 23'500, false}, {999, 999, false}, {1000, 1000, true}, {384'000, 3840, true}, {384'001, 3840, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto samples = decode_media_to_mono_16k(wav(c.rate, c.samples), kMaxSeconds);
        if (c.accepted) {
            ASSERT_TRUE(samples) << samples.error();
            EXPECT_NEAR(static_cast<double>(samples->size()), static_cast<double>(c.samples) * kDecodeSampleRate / c.rate, 2);
        } else {
            ASSERT_FALSE(samples);
            EXPECT_EQ(samples.error(), "the audio's sample rate of " + std::to_string(c.rate) +
                                           " Hz is outside the 1000 Hz to 384000 Hz this kernel decodes");
        }
    }
}

// A declared length over the limit is refused at once; a stream that declares none is refused
// once its decoded audio passes the limit.
TEST_F(MediaDecodeTest, AudioLongerThanTheLimitIsRefused) {
    run("ffmpeg -loglevel error -y -i " + path("tone.wav") + " -c:a flac -f flac pipe: > " + path("undeclared.flac"));
    const std::string refusal = "the audio is longer than 1 s, the most this kernel transcribes at once";
    for (const char* file : {"tone.flac", "undeclared.flac"}) {
        SCOPED_TRACE(file);
        const std::string bytes = read_bytes(dir_->path() / file);
        auto decoder = MediaDecoder::open(bytes, 1);
        if (std::string(file) == "tone.flac") {
            ASSERT_FALSE(decoder);
            EXPECT_EQ(decoder.error(), refusal);
            continue;
        }
        ASSERT_TRUE(decoder) << decoder.error();
        EXPECT_EQ(decoder->declared_seconds(), 0);
        auto first = decoder->read(kDecodeSampleRate / 2);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->size(), kDecodeSampleRate / 2u);
        auto rest = decoder->read(kDecodeSampleRate * 30);
        ASSERT_FALSE(rest);
        EXPECT_EQ(rest.error(), refusal);
        auto whole = decode_media_to_mono_16k(bytes, 2);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_NEAR(static_cast<double>(whole->size()), kSeconds * kDecodeSampleRate, 1);
    }
}

// An MP3 without a frame count has its length guessed from its first frames' bit rate: 2 s of
// silence before 3 s of noise read as about 14 s, the reverse as about 3.5 s. Either decodes
// whole, within a limit the guess passes.
TEST_F(MediaDecodeTest, ALengthGuessedFromTheBitRateNeitherRefusesNorCuts) {
    const std::string silence = "-f lavfi -i anullsrc=r=44100:cl=mono:d=2 ", noise = "-f lavfi -i anoisesrc=r=44100:d=3:a=0.5 ";
    struct Case {
        const char* file;
        std::string inputs;
    } cases[] = {{"quiet-first.mp3", silence + noise}, {"loud-first.mp3", noise + silence}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        run("ffmpeg -loglevel error -y " + c.inputs + "-filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a libmp3lame -q:a 0 -write_xing 0 " +
            path(c.file));
        const std::string bytes = read_bytes(dir_->path() / c.file);
        auto decoder = MediaDecoder::open(bytes, 10);
        ASSERT_TRUE(decoder) << decoder.error();
        EXPECT_GT(std::abs(decoder->declared_seconds() - 5), 1) << "the guess is no guess: the case shows nothing";
        auto samples = decode_media_to_mono_16k(bytes, 10);
        ASSERT_TRUE(samples) << samples.error();
        EXPECT_NEAR(static_cast<double>(samples->size()) / kDecodeSampleRate, 5, 0.1);
    }
}

// A container's length is its longest stream's: 6 s of video over 2 s of sound is no cut sound,
// whether the audio track declares its own length (MP4) or not (Matroska).
TEST_F(MediaDecodeTest, AVideoThatOutlastsItsSoundDecodesTheSound) {
    for (const char* file : {"short-sound.mkv", "short-sound.mp4"}) {
        SCOPED_TRACE(file);
        run("ffmpeg -loglevel error -y -f lavfi -i color=c=black:s=64x48:r=10:d=6 -i " + path("tone.wav") +
            " -c:v mpeg4 -c:a libvorbis " + path(file));
        auto samples = decode_media_to_mono_16k(read_bytes(dir_->path() / file), kMaxSeconds);
        ASSERT_TRUE(samples) << samples.error();
        EXPECT_NEAR(static_cast<double>(samples->size()) / kDecodeSampleRate, kSeconds, 0.05);
    }
}

// Four hours of silence (a 2.7 MB FLAC) decode window by window in a few megabytes: the whole
// file as 16 kHz floats would take 920 MB.
TEST_F(MediaDecodeTest, AFourHourFileDecodesInBoundedMemory) {
    const std::filesystem::path flac = testing::four_hours_of_silence();
    ASSERT_FALSE(flac.empty()) << "ffmpeg could not write four hours of silence";
    const std::string bytes = read_bytes(flac);
    auto decoder = MediaDecoder::open(bytes, 12 * 3600);
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_NEAR(decoder->declared_seconds(), 14400, 1);
    expect_windows_in_bounded_memory(*decoder, 14400);
}

// 70 minutes at 1 kHz in a single Matroska block (4 MB) would come to 270 MB resampled at once.
TEST_F(MediaDecodeTest, OneHugeFrameDecodesInBoundedMemory) {
    run("ffmpeg -loglevel error -y -f lavfi -i sine=f=100:r=1000:d=4200 -af asetnsamples=n=4200000 -c:a pcm_u8 " + path("one-block.mkv"));
    const std::string bytes = read_bytes(dir_->path() / "one-block.mkv");
    auto decoder = MediaDecoder::open(bytes, 12 * 3600);
    ASSERT_TRUE(decoder) << decoder.error();
    expect_windows_in_bounded_memory(*decoder, 4200);
}

// One sample written in a WAV's sample format, and the value it stands for.
struct Coded {
    std::string bytes;
    double value;
};

Coded integer_sample(double x, int bits) {
    const double scale = std::ldexp(1.0, bits - 1);
    const auto code = static_cast<int64_t>(std::clamp(std::round(x * scale), -scale, scale - 1));
    // 8-bit WAV samples are unsigned, offset by half their range.
    const auto stored = static_cast<uint32_t>(bits == 8 ? code + 128 : code);
    return {le(stored, bits / 8), static_cast<double>(code) / scale};
}

Coded float_sample(double x, int bits) {
    std::string bytes(static_cast<std::size_t>(bits / 8), '\0');
    if (bits == 32) {
        const auto f = static_cast<float>(x);
        std::memcpy(bytes.data(), &f, 4);
        return {bytes, f};
    }
    std::memcpy(bytes.data(), &x, 8);
    return {bytes, x};
}

// A G.711 code (6 A-law, 7 mu-law) walked from the sample's position, and the 16-bit value it
// stands for by the standard's expansion.
Coded g711_sample(int position, uint16_t tag) {
    const auto code = static_cast<uint8_t>(position * 7 + 3);
    int value = 0;
    if (tag == 7) {
        const int u = static_cast<uint8_t>(~code);
        const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
        value = (u & 0x80) ? 0x84 - t : t - 0x84;
    } else {
        const int a = code ^ 0x55;
        const int segment = (a & 0x70) >> 4;
        int t = (a & 0x0F) << 4;
        t = segment == 0 ? t + 8 : (t + 0x108) << (segment - 1);
        value = (a & 0x80) ? t : -t;
    }
    return {std::string(1, static_cast<char>(code)), value / 32768.0};
}

// A WAV cut inside a sample, its header still claiming the whole, decodes to what the same file
// cut at its last whole sample gives: the part-sample holds nothing, and fails nothing.
TEST(MediaDecodeCut, AWavCutInsideASampleDecodesItsWholeSamples) {
    struct Case {
        uint16_t bits, channels;
        uint32_t rate;
        std::size_t cut;  // bytes taken off the end, fewer than one instant's
    } cases[] = {{16, 1, 16000, 1}, {16, 2, 16000, 3}, {16, 2, 44100, 2}, {24, 2, 48000, 5}, {32, 1, 8000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.channels << " channels at " << c.rate << " Hz, cut by " << c.cut);
        std::string data;
        for (int i = 0; i < 4000; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) data += integer_sample(0.5 * std::sin(0.03 * i + ch), c.bits).bytes;
        }
        const std::string whole = wav_file(data, {1, c.channels, c.bits, c.rate});
        const std::size_t instant = std::size_t{c.channels} * c.bits / 8;
        auto got = decode_media_to_mono_16k(whole.substr(0, whole.size() - c.cut), kMaxSeconds);
        auto want = decode_media_to_mono_16k(whole.substr(0, whole.size() - instant), kMaxSeconds);
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(want) << want.error();
        EXPECT_EQ(*got, *want);
    }
}

// A WAV whose data chunk claims more than the file holds is refused as cut short before anything is
// decoded, whatever its codec and however long the claim; a streaming writer's size for a length it
// did not know claims nothing, and a cut within a codec's slack at the end decodes what is there.
TEST_F(MediaDecodeTest, AWavClaimingMoreDataThanItHoldsIsRefusedAsCut) {
    run("ffmpeg -loglevel error -y -i " + path("tone.wav") + " -c:a adpcm_ima_wav " + path("tone-adpcm.wav"));
    const std::string adpcm = read_bytes(dir_->path() / "tone-adpcm.wav");
    const std::vector<int16_t> second(44100, 1000), own(16000, 1000);
    struct Case {
        const char* what;
        std::string bytes;
        std::string refusal;  // a part of it; empty: a second decodes
    } cases[] = {
        {"s16 claiming a second more", wav_of(second, {.rate = 44100, .data_size_change = 88200}),
         "the media is truncated: 1.00 s of audio decoded where 2.00 s were declared"},
        {"the engine's format claiming ten seconds more", wav_of(own, {.data_size_change = 320000}),
         "the media is truncated: 1.00 s of audio decoded where 11.00 s were declared"},
        {"f32 stereo claiming hours more", wav_file(std::string(8 * 44100, '\0'), {3, 2, 32, 44100, "", 0x7FFFEFFF - 8 * 44100}),
         "the media is truncated: 1.00 s of audio decoded where 6086.96 s were declared"},
        {"IMA ADPCM cut in half", adpcm.substr(0, adpcm.size() / 2), "the media is truncated: "},
        {"FFmpeg's size for a stream", wav_of(second, {.rate = 44100, .data_size_change = 0xFFFFFFFF - 88200}), ""},
        {"2^31 - 4096 for a stream", wav_of(second, {.rate = 44100, .data_size_change = 0x7FFFF000 - 88200}), ""},
        {"a fifth of a second short", wav_of(second, {.rate = 44100, .data_size_change = 88200 / 5}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoder = MediaDecoder::open(c.bytes, kMaxSeconds);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(decoder);
            EXPECT_NE(decoder.error().find(c.refusal), std::string::npos) << decoder.error();
            continue;
        }
        ASSERT_TRUE(decoder) << decoder.error();
        auto samples = decode_media_to_mono_16k(c.bytes, kMaxSeconds);
        ASSERT_TRUE(samples) << samples.error();
        EXPECT_EQ(samples->size(), std::size_t{kDecodeSampleRate});
    }
}

// FFmpeg's resampler mixes at most 64 channels: more are refused in the user's terms, not its own.
TEST(MediaDownmix, MoreThanSixtyFourChannelsAreRefused) {
    for (uint16_t channels : {65, 255}) {
        SCOPED_TRACE(channels);
        auto got = decode_media_to_mono_16k(wav_of(std::vector<int16_t>(1600u * channels, 1000), {1, channels}), kMaxSeconds);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "the audio has " + std::to_string(channels) + " channels, more than the 64 this kernel decodes");
    }
}

// Every channel weighs alike in the mono mix, whatever the sample format and whatever layout the
// header claims, even one that disagrees with the channel count; float samples past full scale
// pass unclipped. 16 kHz, so no resampling enters the comparison.
TEST(MediaDownmix, TheMonoIsTheMeanOfEveryChannel) {
    struct Case {
        const char* what;
        uint16_t tag, bits, channels;
        std::optional<uint32_t> mask;  // set: the extensible header with this channel mask
        double amplitude;  // of the sine the PCM formats hold
    } cases[] = {
        {"stereo s16", 1, 16, 2, {}, 0.9},
        {"stereo u8", 1, 8, 2, {}, 0.9},
        {"stereo s24", 1, 24, 2, 0x3, 0.9},
        {"stereo s32", 1, 32, 2, 0x3, 0.9},
        {"stereo f32 past full scale", 3, 32, 2, {}, 1.5},
        {"stereo f64", 3, 64, 2, {}, 0.9},
        {"stereo A-law", 6, 8, 2, {}, 0},
        {"stereo mu-law", 7, 8, 2, {}, 0},
        {"three channels, no layout", 1, 16, 3, {}, 0.9},
        {"5.1 s16", 1, 16, 6, 0x3F, 0.9},
        {"7.1 f32", 3, 32, 8, 0x63F, 0.9},
        {"six channels said to be stereo", 1, 16, 6, 0x3, 0.9},
        {"64 channels, no layout", 1, 16, 64, {}, 0.9},
        {"mono f32 past full scale", 3, 32, 1, {}, 1.5},
    };
    constexpr int kFrames = 1600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data;
        std::vector<double> want;
        for (int i = 0; i < kFrames; ++i) {
            double sum = 0;
            for (int ch = 0; ch < c.channels; ++ch) {
                // In phase on every channel for the first half: an uneven mix shows in the level.
                const double x = c.amplitude * std::sin(0.02 * i + (i < kFrames / 2 ? 0 : ch));
                const Coded s = c.tag == 3 ? float_sample(x, c.bits) : c.tag == 1 ? integer_sample(x, c.bits) : g711_sample(i + 40 * ch, c.tag);
                data += s.bytes;
                sum += s.value;
            }
            want.push_back(sum / c.channels);
        }
        WavHeader header{c.tag, c.channels, c.bits};
        if (c.mask) header = {0xFFFE, c.channels, c.bits, 16000, "", 0, *c.mask, c.tag};
        auto got = decode_media_to_mono_16k(wav_file(data, header), kMaxSeconds);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 1e-6) << "sample " << i;
    }
}

// A NaN or an infinity in a float file is silence, as is a sample louder than 32768 full scales (a
// double past the float range among them): the file decodes to the same samples as its twin that
// holds 0 in those places, resampled or not, whichever channel holds them.
TEST(MediaDecodeFloat, DamagedSamplesDecodeAsSilence) {
    struct Case {
        const char* what;
        uint16_t bits, channels;
        uint32_t rate;
    } cases[] = {
        {"mono f32 at 16 kHz", 32, 1, 16000},
        {"stereo f32 at 44.1 kHz", 32, 2, 44100},
        {"stereo f64 at 48 kHz", 64, 2, 48000},
    };
    struct Damage {
        int frame, channel;  // a channel past the file's is its last
        double value;
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kMax = std::numeric_limits<float>::max();
    const Damage damage[] = {{100, 0, std::numeric_limits<double>::quiet_NaN()}, {1500, 1, kInf}, {2000, 0, -1e300}, {3000, 0, -kInf},
                             {3001, 1, kInf}, {3500, 0, kMax}, {3501, 0, -kMax}, {3502, 1, kMax}, {4000, 0, -1e30}, {4100, 0, 32769}};
    constexpr int kFrames = 4800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A 32-bit file holds a double past its range as the infinity of its sign.
        const auto written = [&](double v) { return c.bits == 32 && std::abs(v) > kMax ? std::copysign(kInf, v) : v; };
        std::string damaged, silenced;
        for (int i = 0; i < kFrames; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) {
                const auto hit =
                    std::ranges::find_if(damage, [&](const Damage& d) { return d.frame == i && std::min<int>(d.channel, c.channels - 1) == ch; });
                const double x = 0.5 * std::sin(0.03 * i + ch);
                damaged += float_sample(hit == std::end(damage) ? x : written(hit->value), c.bits).bytes;
                silenced += float_sample(hit == std::end(damage) ? x : 0.0, c.bits).bytes;
            }
        }
        const WavHeader header{3, c.channels, c.bits, c.rate};
        auto got = decode_media_to_mono_16k(wav_file(damaged, header), kMaxSeconds);
        auto want = decode_media_to_mono_16k(wav_file(silenced, header), kMaxSeconds);
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(want) << want.error();
        ASSERT_EQ(got->size(), want->size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < got->size(); ++i) differing += std::bit_cast<uint32_t>((*got)[i]) != std::bit_cast<uint32_t>((*want)[i]);
        EXPECT_EQ(differing, 0u) << "of " << got->size() << " samples";
    }
}

// A sweep at each rate from the refused limits inwards resamples to the length its rate gives and,
// away from its two ends, to what an independent sinc resampler gives. The sweep stays below 80 % of
// the lower Nyquist frequency, where both filters pass the signal whole.
TEST(MediaResampling, ASweepAtEveryRateMatchesAnIndependentReference) {
    TempDir dir;
    const uint32_t rates[] = {1000, 8000, 11025, 22050, 44100, 48000, 96000, 192000, 384000};
    std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + std::string(VESTRAL_SOURCE_DIR) + "/apps/kernel/tests/kernel/resample_reference.py";
    std::vector<std::vector<float>> decoded;
    for (uint32_t rate : rates) {
        const std::size_t n = 2 * std::size_t{rate} + 37;  // not a whole number of output samples
        const double top = 0.8 * std::min(8000.0, rate / 2.0);
        std::string data;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            data += float_sample(0.5 * std::sin(2 * M_PI * (100 * t + (top - 100) / 4 * t * t)), 32).bytes;
        }
        auto got = decode_media_to_mono_16k(wav_file(data, {3, 1, 32, rate}), kMaxSeconds);
        ASSERT_TRUE(got) << rate << ": " << got.error();
        EXPECT_NEAR(static_cast<double>(got->size()), static_cast<double>(n) * kDecodeSampleRate / rate, 1) << rate;
        decoded.push_back(std::move(*got));
        const std::string name = (dir.path() / std::to_string(rate)).string();
        write_bytes(name + ".f32", data);
        command += " " + name + ".f32 " + std::to_string(rate) + " " + name + ".out";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (std::size_t r = 0; r < std::size(rates); ++r) {
        SCOPED_TRACE(rates[r]);
        const std::string bytes = read_bytes(dir.path() / (std::to_string(rates[r]) + ".out"));
        std::vector<float> reference(bytes.size() / 4);
        std::memcpy(reference.data(), bytes.data(), reference.size() * 4);
        const std::vector<float>& got = decoded[r];
        EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(reference.size()), 1);
        // The filters' reach: 64 source samples, and no less than 200 output samples.
        const std::size_t edge = std::max<std::size_t>(200, 64 * std::size_t{kDecodeSampleRate} / rates[r]);
        const std::size_t common = std::min(got.size(), reference.size());
        ASSERT_GT(common, 2 * edge);
        double worst = 0;
        for (std::size_t i = edge; i < common - edge; ++i) worst = std::max(worst, static_cast<double>(std::abs(got[i] - reference[i])));
        EXPECT_LT(worst, 1e-3);
    }
}

// An hour at 44.1 kHz resamples to exactly an hour at 16 kHz, and a click half a second before its
// end lands where its time says: the count does not drift.
TEST(MediaResampling, AnHourKeepsItsLengthAndItsTimes) {
    const std::filesystem::path made = testing::media_made_once(
        "vestral-media-click-hour",
        "ffmpeg -loglevel error -y -f lavfi -i \"aevalsrc=if(between(t\\,3599.5\\,3599.5002)\\,0.9\\,0):s=44100:d=3600\" "
        "-c:a flac -compression_level 0 click.flac");
    ASSERT_FALSE(made.empty()) << "ffmpeg could not write the hour";
    const std::string bytes = read_bytes(made / "click.flac");
    auto decoder = MediaDecoder::open(bytes, 2 * 3600);
    ASSERT_TRUE(decoder) << decoder.error();
    uint64_t total = 0;
    uint64_t loudest = 0;
    float peak = 0;
    for (;;) {
        auto window = decoder->read(kDecodeSampleRate * 30);
        ASSERT_TRUE(window) << window.error();
        if (window->empty()) break;
        for (std::size_t i = 0; i < window->size(); ++i) {
            if (std::abs((*window)[i]) > peak) {
                peak = std::abs((*window)[i]);
                loudest = total + i;
            }
        }
        total += window->size();
    }
    EXPECT_EQ(total, uint64_t{3600} * kDecodeSampleRate);
    // The click's middle, 3599.5001 s, is sample 57,592,001.6.
    EXPECT_NEAR(static_cast<double>(loudest), 3599.5001 * kDecodeSampleRate, 2);
}

// The media seed corpus of the fuzz target (apps/kernel/fuzz/make_media_corpus.sh): a 440 Hz tone
// in every container, and files that change layout, rate, sample format or codec mid-stream.
std::filesystem::path corpus_file(const std::string& name) {
    return std::filesystem::path(VESTRAL_SOURCE_DIR) / "apps" / "kernel" / "fuzz" / "media_corpus" / name;
}

// The share of 50 ms windows that hold the tone: loud enough, and crossing zero at 440 Hz (44
// times). Audio resampled at the wrong rate, or samples read in the wrong format, do not.
double tone_share(const std::vector<float>& samples) {
    constexpr std::size_t kWindow = kDecodeSampleRate / 20;
    std::size_t windows = 0;
    std::size_t tone = 0;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow, ++windows) {
        double energy = 0;
        int crossings = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) {
            energy += static_cast<double>(samples[i]) * samples[i];
            if (i > at && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        }
        if (std::sqrt(energy / kWindow) > 0.1 && crossings >= 38 && crossings <= 50) ++tone;
    }
    return windows == 0 ? 0 : static_cast<double>(tone) / static_cast<double>(windows);
}

// Every container decodes to its length; a stream whose layout, rate or sample format changes
// decodes whole, each piece at its own rate; what cannot be followed is refused with the change.
TEST(MediaCorpusTest, EveryContainerAndEveryChangeMidStreamDecodesOrIsRefused) {
    struct Case {
        const char* file;
        double seconds;  // decoded: 0.4 s a piece (0.1 s for Blu-ray PCM), with the codec's priming and padding
        double tolerance;
        const char* refusal = nullptr;
        bool tone = true;  // holds the corpus's 440 Hz tone
    };
    const Case cases[] = {
        {"pcm_s16.wav", 0.4, 0.001},
        {"float_stereo.wav", 0.1, 0.001},
        {"ima_adpcm.wav", 0.51, 0.01},
        {"alaw.wav", 0.4, 0.001},
        {"tone.flac", 0.4, 0.001},
        {"tone.mp3", 0.4, 0.01},
        {"tone.ogg", 0.416, 0.01},
        {"tone.opus", 0.4, 0.01},
        {"tone.webm", 0.4, 0.01},
        {"tone.mkv", 0.4, 0.001},
        {"tone.m4a", 0.448, 0.01},
        {"tone.mov", 0.4, 0.001},
        {"tone.aac", 0.512, 0.01},
        {"tone.aiff", 0.4, 0.001},
        {"tone.caf", 0.4, 0.001},
        {"tone.wma", 0.384, 0.01},
        {"tone.ts", 0.432, 0.01},
        {"tone.m2ts", 0.1, 0.01},
        {"clip.mp4", 0.448, 0.01},
        {"tone.amr", 0.4, 0.001, nullptr, false},
        // The best of two audio streams (one mono at 8 kHz, one stereo at 44.1 kHz): 0.4 s either way.
        {"two_audio_streams.mkv", 0.4, 0.001},
        // Stereo, mono, stereo; stereo at 44.1 kHz, then at 22.05 kHz.
        {"layout_change.aac", 1.324, 0.03},
        {"rate_change.aac", 0.906, 0.03},
        {"layout_change.ogg", 0.797, 0.03},
        {"rate_change.ogg", 0.845, 0.03},
        {"layout_change.mp3", 0.888, 0.03},
        {"rate_change.mp3", 0.927, 0.03},
        {"layout_change.flac", 0.8, 0.001},
        {"rate_change.flac", 0.8, 0.001},
        {"layout_change.ts", 0.882, 0.03},
        // 16-bit samples, then 32-bit ones; mono, then stereo.
        {"format_change.m2ts", 0.205, 0.01},
        {"layout_change.m2ts", 0.2, 0.01},
        {"rate_change_to_500hz.flac", 0, 0,
         "the audio's sample rate changes mid-stream from 16000 Hz to 500 Hz, outside the 1000 Hz to 384000 Hz this kernel decodes"},
        {"many_channels.opus", 0, 0, "the audio has 70 channels, more than the 64 this kernel decodes"},
        // Vorbis, then Opus: the demuxer goes on handing Opus packets to the Vorbis decoder.
        {"codec_change.ogg", 0, 0, "the audio could not be decoded"},
        // A table the file declares past what FFmpeg may allocate at once.
        {"chunk_table_past_memory.mp4", 0, 0,
         "the file is not a media file FFmpeg can read: it asks for more memory than the decoder takes at once (256 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto samples = decode_media_to_mono_16k(read_bytes(corpus_file(c.file)), kMaxSeconds);
        if (c.refusal) {
            ASSERT_FALSE(samples);
            EXPECT_TRUE(samples.error().starts_with(c.refusal)) << samples.error();
            continue;
        }
        ASSERT_TRUE(samples) << samples.error();
        EXPECT_NEAR(static_cast<double>(samples->size()) / kDecodeSampleRate, c.seconds, c.tolerance);
        if (c.tone) {
            EXPECT_GE(tone_share(*samples), 0.75);
        }
    }
}

// An upload that is a concat list or a playlist naming another file (a relative name, which the
// concat demuxer's safe mode allows) is refused: the kernel never decodes a file it was not sent.
TEST(MediaDecodeInput, AListNamingAnotherFileIsNotFollowed) {
    vestral::testing::TempDir dir;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct Back {
        std::filesystem::path to;
        ~Back() { std::filesystem::current_path(to); }
    } back{before};
    {
        std::ofstream out("nearby.wav", std::ios::binary);
        out << wav(16000, 32000);
    }
    ASSERT_TRUE(decode_media_to_mono_16k(read_bytes("nearby.wav"), kMaxSeconds));  // the file itself decodes
    for (const char* list : {"ffconcat version 1.0\nfile nearby.wav\n",
                             "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nnearby.wav\n#EXT-X-ENDLIST\n"}) {
        auto samples = decode_media_to_mono_16k(list, kMaxSeconds);
        EXPECT_FALSE(samples) << list << ": " << samples->size() << " samples";
    }
}

}  // namespace
}  // namespace vestral::kernel

