// Whole requests of the random-head checkpoint as the kernel runs them (the registry's dispatch,
// the executor's encoder and decoder owners, the greedy loop with its stop rules) against the
// torch reference of the same requests: every step's logits, the tokens and the text.
#include "checkpoint_fixture.h"
#include "request_steps.h"

namespace vestral::models::qwen {
namespace {

class QwenRequestReference : public ::testing::TestWithParam<testing::RequestCase> {};

TEST_P(QwenRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const testing::RequestCase& c = GetParam();
    static testing::ImportedPacks packs;
    const auto pack = packs.get(c.storage, [&](const auto& out) {
        auto request = test::import_request(test::checkpoint_folder().folder() / "random", out);
        request.quantization = c.quantization();
        return convert_local_qwen_source_to_runtime_pack(request);
    });
    static const nn::test::Goldens requests((test::checkpoint_folder().folder() / "requests.bin").string());
    testing::expect_request_is_the_references(requests, std::string("random.") + c.storage + "." + c.clip, pack,
                                              test::wav_samples(test::checkpoint_folder().folder() / (std::string("chirp_") + c.clip + ".wav")),
                                              c.tolerance, true);
}

// 1 s is one encoder window, 1.01 s two.
INSTANTIATE_TEST_SUITE_P(StoragesAndClips, QwenRequestReference,
                         ::testing::Values(testing::RequestCase{"f16", 2e-3, "1_0"}, testing::RequestCase{"f16", 2e-3, "1_01"},
                                           testing::RequestCase{"q8_0", 3e-2, "1_0"}, testing::RequestCase{"q8_0", 3e-2, "1_01"}),
                         testing::request_case_name);

}  // namespace
}  // namespace vestral::models::qwen
