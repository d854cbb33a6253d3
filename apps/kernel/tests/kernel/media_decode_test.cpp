// Media files made here with sox and ffmpeg decode to 16 kHz mono at their length; damaged or
// foreign files are refused with a reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "media_decode.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using vestral::testing::read_bytes;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

constexpr double kSeconds = 1.5;

class MediaDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // 1.5 s of a 44.1 kHz stereo tone, then each container and codec from it.
        run("sox -n -r 44100 -c 2 -b 16 " + path("tone.wav") + " synth 1.5 sine 440");
        run("sox " + path("tone.wav") + " " + path("tone.flac"));
        run("ffmpeg -loglevel error -y -i " + path("tone.wav") + " -c:a libmp3lame -b:a 128k " + path("tone.mp3"));
        run("ffmpeg -loglevel error -y -i " + path("tone.wav") + " -c:a libvorbis " + path("tone.ogg"));
        run("ffmpeg -loglevel error -y -f lavfi -i color=c=black:s=64x48:r=10 -i " + path("tone.wav") +
            " -shortest -c:v mpeg4 -c:a aac " + path("clip.mp4"));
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
        auto samples = decode_media_to_mono_16k(read_bytes(dir_->path() / c.file));
        ASSERT_TRUE(samples) << c.file << ": " << samples.error();
        EXPECT_NEAR(static_cast<double>(samples->size()), kSeconds * kDecodeSampleRate, c.frame + 1) << c.file;
        float peak = 0;
        for (float s : *samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.3f) << c.file << " decoded to silence";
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
        auto samples = decode_media_to_mono_16k(c.bytes);
        ASSERT_FALSE(samples) << c.what;
        EXPECT_NE(samples.error().find(c.reason), std::string::npos) << c.what << ": " << samples.error();
    }
}

TEST_F(MediaDecodeTest, VideoWithoutSoundHasNoAudioTrack) {
    run("ffmpeg -loglevel error -y -f lavfi -i color=c=black:s=64x48:r=10 -t 1 -c:v mpeg4 " + path("silent.mp4"));
    auto samples = decode_media_to_mono_16k(read_bytes(dir_->path() / "silent.mp4"));
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), "the media has no decodable audio track");
}

}  // namespace
}  // namespace vestral::kernel
