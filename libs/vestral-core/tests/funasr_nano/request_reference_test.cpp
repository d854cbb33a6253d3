// Whole requests of the checkpoint with the wide head rows as the kernel runs them (the registry's
// dispatch, the encoder-adaptor and decoder owners, the greedy loop with its stop rules) against
// the torch reference of the same requests, from the Kaldi fbank on: every step's logits, the
// tokens and the text.
#include "checkpoint_fixture.h"
#include "request_steps.h"

namespace vestral::models::funasr_nano {
namespace {

class FunasrNanoRequestReference : public ::testing::TestWithParam<testing::RequestCase> {};

TEST_P(FunasrNanoRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const testing::RequestCase& c = GetParam();
    static const nn::test::Goldens requests((test::source_folder() / "requests.bin").string());
    testing::expect_request_is_the_references(requests, std::string("random.f16.") + c.clip, test::imported_pack("random"),
                                              testing::float_wav_samples(test::source_folder() / (std::string(c.clip) + ".wav")), c.tolerance, true);
}

// espeak-ng's "hi" (1 s) and a 1.5 s chirp.
INSTANTIATE_TEST_SUITE_P(Clips, FunasrNanoRequestReference,
                         ::testing::Values(testing::RequestCase{"f16", test::kF16Tolerance, "hi"}, testing::RequestCase{"f16", test::kF16Tolerance, "chirp"}),
                         testing::request_case_name);

}  // namespace
}  // namespace vestral::models::funasr_nano
