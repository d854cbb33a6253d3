// The families without a hot-word path, each from its tiny checkpoint through the kernel: the
// capabilities say so, a file request with hot words is refused as the caller's fault in the
// words a client retries on, the same request without them transcribes, and a live session with
// them is refused at its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "kernel_process.h"
#include "live_events.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

struct NoHotwords {
    const char* checkpoint;  // the family's checkpoint folder name
    const char* adapter;
    const char* family;
};

void PrintTo(const NoHotwords& c, std::ostream* os) { *os << c.checkpoint; }

class FamilyWithoutHotwords : public ::testing::TestWithParam<NoHotwords> {};

TEST_P(FamilyWithoutHotwords, AFileWithHotWordsIsRefusedAndWithoutThemTranscribes) {
    const NoHotwords& c = GetParam();
    vestral::testing::TempDir scratch, home;
    const FamilyCheckpoint checkpoint = family_checkpoint(c.checkpoint, scratch.path());
    // Looked for only when the checkpoint could not be made: it costs a process start.
    if (checkpoint.imported.empty() && !vestral::testing::python_modules_installed({"torch", "torchaudio"})) {
        GTEST_SKIP() << "the family's checkpoint script needs torch";
    }
    ASSERT_FALSE(checkpoint.imported.empty()) << "the family's checkpoint could not be made";
    const ImportedModel model = import_as_default(checkpoint.imported, home.path());
    ASSERT_FALSE(model.pack.empty());
    ServingKernel kernel = serve_kernel({"--model-pack", model.pack}, home.path().string());
    const StoppedOnExit stopped{kernel.child};
    ASSERT_NE(kernel.port, 0u);

    const json::Value caps = curl(kernel.port, {}, "/v1/capabilities").json();
    const json::Value* offered = caps.find("transcription")->find("phrase_bias")->find("supported");
    ASSERT_NE(offered, nullptr);
    EXPECT_FALSE(*offered->as_bool());

    const std::vector<std::string> form{"-F", "file=@" + checkpoint.clip.string(), "-F", "model=" + model.model, "-F", "response_format=json"};
    std::vector<std::string> biased = form;
    biased.insert(biased.end(), {"-F", "hotword=hello", "-F", "hotword_boost=2"});
    Http refused = curl(kernel.port, biased, "/v1/audio/transcriptions");
    EXPECT_EQ(refused.status, 400u) << refused.body;
    const json::Value body = refused.json();
    const json::Value* error = body.find("error");
    ASSERT_NE(error, nullptr) << refused.body;
    const std::string expected_refusal =
        std::string("phrase bias / hotword boosting is unsupported for adapter '") + c.adapter + "' (family '" + c.family + "')";
    EXPECT_EQ(text_at(*error, "message"), expected_refusal) << refused.body;

    Http plain = curl(kernel.port, form, "/v1/audio/transcriptions");
    EXPECT_EQ(plain.status, 200u) << plain.body;
    EXPECT_FALSE(text_at(plain.json(), "text").empty()) << plain.body;

    // A live session refuses them at its start in the same words.
    RawWebSocket ws(kernel.port);
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    const std::string start = R"({"type":"session.start","session":{"model":")" + model.model + R"(","hotwords":["hello"]}})";
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(start));
    const LiveEvents events = read_live_events(ws, {"session_start_failed"});
    const auto error_event = std::ranges::find(events.events, std::string("error"), [](const json::Value& e) { return text_at(e, "type"); });
    ASSERT_NE(error_event, events.events.end());
    EXPECT_EQ(text_at(*error_event, "message"), expected_refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyWithoutHotwords,
    ::testing::Values(NoHotwords{"parakeet_tdt", "ggml-family-parakeet-tdt-runtime-v1", "parakeet-tdt"},
                      NoHotwords{"xasr_zipformer", "ggml-family-xasr-zipformer-runtime-v1", "xasr-zipformer"},
                      NoHotwords{"firered_aed", "ggml-family-firered-aed-runtime-v1", "firered-aed"},
                      NoHotwords{"firered_llm", "ggml-family-firered-llm-runtime-v1", "firered2-llm"},
                      NoHotwords{"funasr_nano", "ggml-family-funasr-nano-runtime-v1", "funasr-nano"},
                      NoHotwords{"mimo_asr", "ggml-family-mimo-asr-runtime-v1", "mimo-asr"},
                      NoHotwords{"moss_td", "ggml-family-moss-transcribe-diarize-runtime-v1", "moss-transcribe-diarize"}),
    [](const ::testing::TestParamInfo<NoHotwords>& info) { return std::string(info.param.checkpoint); });

}  // namespace
}  // namespace vestral::kernel
