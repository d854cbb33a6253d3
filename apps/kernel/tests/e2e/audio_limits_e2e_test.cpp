// Every family's tiny checkpoint, imported through the kernel: the fewest samples its pack says a
// request takes are exactly what its executor takes, and the kernel answers audio too short for
// the model, too long for the kernel and at a rate it does not decode in one sentence each, the
// too-short answer's details kept in the log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "kernel_process.h"
#include "packs/runtime_source.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

// Two tones, loud enough for every front end.
std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto t = static_cast<float>(i);
        out[i] = 0.3f * std::sin(0.07f * t) + 0.1f * std::sin(0.31f * t);
    }
    return out;
}

std::string pcm16(const std::vector<float>& samples) {
    std::string out;
    for (float v : samples) {
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
        out += static_cast<char>(s & 0xff);
        out += static_cast<char>((s >> 8) & 0xff);
    }
    return out;
}

class FamilyAudioLimits : public ::testing::TestWithParam<std::string> {};

TEST_P(FamilyAudioLimits, TheMinimumIsTheExecutorsAndTheKernelAnswersEachLimitInOneSentence) {
    vestral::testing::TempDir scratch, home;
    const FamilyCheckpoint checkpoint = family_checkpoint(GetParam(), scratch.path());
    // Looked for only when the checkpoint could not be made: it costs a process start.
    if (checkpoint.imported.empty() && !vestral::testing::python_modules_installed({"torch", "torchaudio"})) {
        GTEST_SKIP() << "the family's checkpoint script needs torch";
    }
    ASSERT_FALSE(checkpoint.imported.empty()) << "the family's checkpoint could not be made";
    const ImportedModel model = import_as_default(checkpoint.imported, home.path());
    ASSERT_FALSE(model.pack.empty());

    // In process, straight to the executor: the declared minimum transcribes, one sample fewer does not.
    std::uint64_t minimum = 0;
    {
        auto source = ggml_runtime::open_runtime_source(model.pack);
        ASSERT_TRUE(source);
        auto verified = registry::verify_pack_header(*source);
        ASSERT_TRUE(verified) << verified.error().to_string();
        auto services = registry::build_native_execution_services();
        ASSERT_TRUE(services) << services.error().to_string();
        auto declared = registry::minimum_window_samples(*verified);
        ASSERT_TRUE(declared) << declared.error();
        minimum = *declared;
        auto transcribe = [&](std::size_t n) {
            return registry::transcribe_verified_pack(*services, *verified, {}, {audio::AudioSamples::shared(tone(n)), 16000, 1});
        };
        auto heard = transcribe(minimum);
        EXPECT_TRUE(heard) << minimum << " samples: " << heard.error().to_string();
        EXPECT_FALSE(transcribe(minimum - 1)) << minimum - 1 << " samples";
        registry::release_verified_pack(*services, *verified);
    }

    // Through the kernel, whose limit on a file's length is set to one second.
    vestral::testing::write_bytes(home.path() / "config.json", R"({"preferences": {"max_media_duration_seconds": 1}})");
    const fs::path log = home.path() / "kernel.log";
    ServingKernel kernel = serve_kernel({"--model-pack", model.pack}, home.path().string(), log.string());
    const StoppedOnExit stopped{kernel.child};
    ASSERT_NE(kernel.port, 0u);
    write_wav_pcm16(scratch.path() / "short.wav", pcm16(tone(minimum - 1)));
    write_wav_pcm16(scratch.path() / "shortest.wav", pcm16(tone(minimum)));
    write_wav_pcm16(scratch.path() / "long.wav", pcm16(tone(32000)));
    write_wav_pcm16(scratch.path() / "rate.wav", pcm16(tone(16000)), 1);
    const std::string short_ms = std::to_string((minimum - 1) / 16), needed_ms = std::to_string((minimum + 15) / 16);
    // A model that takes a single sample leaves only the empty file too short.
    const std::string too_short = minimum > 1 ? "the audio is " + short_ms + " ms long, shorter than the " + needed_ms + " ms this model needs"
                                              : "the media holds no audio samples";
    struct Case {
        const char* file;
        unsigned status;
        std::string message;  // empty: any transcript
    };
    const Case cases[] = {
        {"short.wav", 400, too_short},
        {"shortest.wav", 200, ""},
        {"long.wav", 400, "the audio is longer than 1 s, the most this kernel transcribes at once"},
        {"rate.wav", 400, "the audio's sample rate of 1 Hz is outside the 1000 Hz to 384000 Hz this kernel decodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Http reply = curl(kernel.port, {"-F", "file=@" + (scratch.path() / c.file).string(), "-F", "model=" + model.model, "-F", "response_format=json"},
                          "/v1/audio/transcriptions");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(text_at(*reply.json().find("error"), "message"), c.message) << reply.body;
        }
    }
    stop(kernel.child);  // its log is complete once it has ended
    if (minimum == 1) return;
    EXPECT_NE(vestral::testing::read_bytes(log).find("a window of " + std::to_string(minimum - 1) + " samples is below the model's minimum of " +
                                                     std::to_string(minimum) + " samples"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyAudioLimits, ::testing::ValuesIn(checkpoint_families()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace vestral::kernel
