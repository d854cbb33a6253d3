// Whole requests of the checkpoint with the wide head rows as the kernel runs them (the registry's
// dispatch, the encoder-adaptor and decoder owners, the greedy loop with its stop rules) against
// the torch reference of the same requests, from the Kaldi fbank on: every step's logits, the
// tokens and the text.
#include "checkpoint_fixture.h"
#include "request_steps.h"

namespace vestral::models::funasr_nano {
namespace {

class FunasrNanoRequestReference : public ::testing::TestWithParam<const char*> {};

TEST_P(FunasrNanoRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const std::string clip = GetParam();
    static const nn::test::Goldens requests((test::source_folder() / "requests.bin").string());
    const std::string prefix = "random.f16." + clip;
    const testing::ReferenceSteps reference = testing::reference_steps(requests, prefix);
    ASSERT_GT(testing::smallest_margin(reference), 2 * test::kF16Tolerance) << "every token is compared";

    const auto samples = testing::float_wav_samples(test::source_folder() / (clip + ".wav"));
    const testing::ObservedRequest observed = testing::run_observed_request(test::imported_pack("random"), samples);
    ASSERT_TRUE(observed.result) << observed.result.error();
    EXPECT_EQ(testing::expect_steps_match(observed, reference, test::kF16Tolerance), reference.tokens.size());
    std::string text;
    for (float v : requests[prefix + ".text"].values) text.push_back(static_cast<char>(v));
    EXPECT_EQ(observed.result->text, text);
}

// espeak-ng's "hi" (1 s) and a 1.5 s chirp.
INSTANTIATE_TEST_SUITE_P(Clips, FunasrNanoRequestReference, ::testing::Values("hi", "chirp"), [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vestral::models::funasr_nano
