// From a MiMo-ASR pack file to transcripts over HTTP, with the real kernel executable and curl:
// import the pack file, make it default, restart on it, transcribe. The chain pack says "hi"
// whatever it hears, and a file longer than one window runs as two and says it twice; the overfit
// pack says each of its two espeak-ng clips.
#include <cmath>
#include <cstdint>
#include <string>

#define VESTRAL_MIMO_SCRIPT_DIR VESTRAL_SOURCE_DIR "/libs/vestral-core/tests/mimo_asr"
#include "../../../../libs/vestral-core/tests/mimo_asr/pack_fixture.h"
#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

namespace m = models::mimo_asr::test;

CheckpointScript mimo_script(std::function<std::filesystem::path(const std::filesystem::path&)> write) {
    return {*family_script("mimo_asr"), "",
            [write](const std::filesystem::path&, const std::filesystem::path& scratch) { return write(scratch); }};
}

class MimoEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MimoEndToEnd()
        : ScriptedCheckpointEndToEnd(mimo_script([](const std::filesystem::path& scratch) {
              return m::write_pack(scratch / "tiny-mimo-asr.vstr", m::tiny_metadata(), m::chain_tensors());
          })) {}
};

class MimoOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MimoOverfitEndToEnd()
        : ScriptedCheckpointEndToEnd(mimo_script([](const std::filesystem::path& scratch) {
              auto metadata = m::tiny_metadata();
              metadata["vestral.model.id"] = {std::string("overfit-mimo-asr")};
              return m::write_pack(scratch / "overfit-mimo-asr.vstr", metadata, m::tiny_tensors(m::overfit_weights()));
          })) {}
};

TEST_F(MimoOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

TEST_F(MimoEndToEnd, ASecondOfSpeechSaysHiInOneSegmentAndALongerFileRunsAsTwoWindows) {
    Http plain = transcribe("speech.wav", "verbose_json");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    const json::Value reply = plain.json();
    EXPECT_EQ(text_at(reply, "text"), "hi");
    const auto* segments = reply.find("segments")->as_array();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ(segments->front().find("start")->as_number()->to_f64(), 0.0);
    EXPECT_NEAR(segments->front().find("end")->as_number()->to_f64(), 1.0, 1e-3);

    // 31 s of a 16-bit tone.
    std::string long_pcm;
    for (int i = 0; i < 31 * 16000; ++i) {
        const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.14159265358979 * 330.0 * i / 16000.0));
        long_pcm += static_cast<char>(sample & 0xff);
        long_pcm += static_cast<char>((sample >> 8) & 0xff);
    }
    write_wav_pcm16(scratch() / "long.wav", long_pcm);
    Http windows = transcribe((scratch() / "long.wav").string(), "verbose_json");
    ASSERT_EQ(windows.status, 200u) << windows.body;
    const json::Value long_reply = windows.json();
    const auto* long_segments = long_reply.find("segments")->as_array();
    ASSERT_NE(long_segments, nullptr);
    EXPECT_EQ(long_segments->size(), 2u) << windows.body;
}

}  // namespace
}  // namespace vestral::kernel
