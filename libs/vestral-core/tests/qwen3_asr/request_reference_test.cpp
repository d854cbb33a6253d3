// Whole requests of the random-head checkpoint as the kernel runs them (the registry's dispatch,
// the executor's encoder and decoder owners, the greedy loop with its stop rules) against the
// torch reference of the same requests: every step's logits, the tokens and the text.
#include "checkpoint_fixture.h"
#include "request_steps.h"

namespace vestral::models::qwen {
namespace {

struct Case {
    const char* storage;
    pack_import::ImportQuantization quantization;
    double tolerance;
    const char* audio;
};

class QwenRequestReference : public ::testing::TestWithParam<Case> {};

TEST_P(QwenRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const Case& c = GetParam();
    static testing::ImportedPacks packs;
    const auto pack = packs.get(c.storage, [&](const auto& out) {
        auto request = test::import_request(test::checkpoint_folder().folder() / "random", out);
        request.quantization = c.quantization;
        return convert_local_qwen_source_to_runtime_pack(request);
    });
    static const nn::test::Goldens requests((test::checkpoint_folder().folder() / "requests.bin").string());
    const std::string prefix = std::string("random.") + c.storage + "." + c.audio;
    const testing::ReferenceSteps reference = testing::reference_steps(requests, prefix);
    ASSERT_GT(testing::smallest_margin(reference), 2 * c.tolerance) << "every token is compared";

    const auto samples = test::wav_samples(test::checkpoint_folder().folder() / (std::string("chirp_") + c.audio + ".wav"));
    const testing::ObservedRequest observed = testing::run_observed_request(pack, samples);
    ASSERT_TRUE(observed.result) << observed.result.error();
    EXPECT_EQ(testing::expect_steps_match(observed, reference, c.tolerance), reference.tokens.size());
    std::string text;
    for (float v : requests[prefix + ".text"].values) text.push_back(static_cast<char>(v));
    EXPECT_EQ(observed.result->text, text);
}

// 1 s is one encoder window, 1.01 s two.
INSTANTIATE_TEST_SUITE_P(StoragesAndClips, QwenRequestReference,
                         ::testing::Values(Case{"f16", pack_import::ImportQuantization::None, 2e-3, "1_0"},
                                           Case{"f16", pack_import::ImportQuantization::None, 2e-3, "1_01"},
                                           Case{"q8_0", pack_import::ImportQuantization::Q8_0, 3e-2, "1_0"},
                                           Case{"q8_0", pack_import::ImportQuantization::Q8_0, 3e-2, "1_01"}),
                         [](const auto& info) { return std::string(info.param.storage) + "_" + info.param.audio; });

}  // namespace
}  // namespace vestral::models::qwen
