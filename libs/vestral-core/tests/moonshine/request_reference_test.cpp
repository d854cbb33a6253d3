// Whole requests of the checkpoint without the chain as the kernel runs them (the registry's
// dispatch, the executor's encoder and decoder owners, the greedy loop with its stop rules)
// against the torch reference of the same requests: every step's logits, the tokens and the text.
#include "checkpoint_fixture.h"
#include "request_steps.h"

namespace vestral::models::moonshine {
namespace {

class MoonshineRequestReference : public ::testing::TestWithParam<testing::RequestCase> {};

// Some of the reference's top-1 margins are within twice the q8_0 bound: there the q8_0 pack's
// token is not held to the reference's, but the decode must still go the reference's way.
TEST_P(MoonshineRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const testing::RequestCase& c = GetParam();
    static const nn::test::Goldens requests((test::checkpoint_folder() / "requests.bin").string());
    testing::expect_request_is_the_references(requests, std::string("random.") + c.storage + "." + c.clip, test::imported_pack(c.storage, "random"),
                                              test::wav_samples(c.clip), c.tolerance, std::string_view(c.storage) != "q8_0");
}

// The stem's columns and kernels are half precision whatever the pack stores, and everything the
// decoder says passes through them: the f32 pack is held to the f16 bound.
INSTANTIATE_TEST_SUITE_P(StoragesAndClips, MoonshineRequestReference,
                         ::testing::Values(testing::RequestCase{"f32", 2e-3, "1_0"}, testing::RequestCase{"f32", 2e-3, "0_6"},
                                           testing::RequestCase{"q8_0", 3e-2, "1_0"}, testing::RequestCase{"q8_0", 3e-2, "0_6"}),
                         testing::request_case_name);

}  // namespace
}  // namespace vestral::models::moonshine
