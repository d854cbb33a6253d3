// Whole requests of the checkpoint without the chain as the kernel runs them (the registry's
// dispatch, the executor's encoder and decoder owners, the greedy loop with its stop rules)
// against the torch reference of the same requests: every step's logits, the tokens and the text.
#include "checkpoint_fixture.h"
#include "request_steps.h"

namespace vestral::models::moonshine {
namespace {

struct Case {
    const char* storage;
    double tolerance;
    const char* clip;
};

class MoonshineRequestReference : public ::testing::TestWithParam<Case> {};

TEST_P(MoonshineRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const Case& c = GetParam();
    static const nn::test::Goldens requests((test::checkpoint_folder() / "requests.bin").string());
    const std::string prefix = std::string("random.") + c.storage + "." + c.clip;
    const testing::ReferenceSteps reference = testing::reference_steps(requests, prefix);

    const testing::ObservedRequest observed = testing::run_observed_request(test::imported_pack(c.storage, "random"), test::wav_samples(c.clip));
    ASSERT_TRUE(observed.result) << observed.result.error();
    EXPECT_EQ(testing::expect_steps_match(observed, reference, c.tolerance), reference.tokens.size());
    std::string text;
    for (float v : requests[prefix + ".text"].values) text.push_back(static_cast<char>(v));
    EXPECT_EQ(observed.result->text, text);
}

// The stem's columns and kernels are half precision whatever the pack stores, and everything the
// decoder says passes through them: the f32 pack is held to the f16 bound.
INSTANTIATE_TEST_SUITE_P(StoragesAndClips, MoonshineRequestReference,
                         ::testing::Values(Case{"f32", 2e-3, "1_0"}, Case{"f32", 2e-3, "0_6"}, Case{"q8_0", 3e-2, "1_0"}, Case{"q8_0", 3e-2, "0_6"}),
                         [](const auto& info) { return std::string(info.param.storage) + "_" + info.param.clip; });

}  // namespace
}  // namespace vestral::models::moonshine
