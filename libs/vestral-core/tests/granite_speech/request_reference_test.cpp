// Whole requests of the random language model with the wide head rows as the kernel runs them (the
// registry's dispatch, the audio and decoder halves, the greedy loop with its stop rules) against
// the torch reference of the same requests, from the log-mel front end on: every step's logits, the
// tokens and the text.
#include "../nn/nn_fixture.h"
#include "checkpoint_folder.h"
#include "checkpoint_pack.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "request_steps.h"

namespace vestral::models::granite_speech {
namespace {

struct Case {
    const char* storage;
    pack_import::ImportQuantization quantization;
    double tolerance;
    const char* clip;
};

class GraniteSpeechRequestReference : public ::testing::TestWithParam<Case> {};

TEST_P(GraniteSpeechRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::checkpoint().ready) GTEST_SKIP() << "torch is not installed";
    const Case& c = GetParam();
    static testing::ImportedPacks packs;
    const auto pack = packs.get(c.storage, [&](const auto& out) {
        return convert_local_granite_speech_source_to_runtime_pack(
            testing::local_import_request("tiny-granite-random", test::checkpoint().path / "random", out, c.quantization));
    });
    static const nn::test::Goldens requests((test::checkpoint().path / "requests.bin").string());
    const std::string prefix = std::string("random.") + c.storage + "." + c.clip;
    const testing::ReferenceSteps reference = testing::reference_steps(requests, prefix);

    const auto samples = testing::float_wav_samples(test::checkpoint().path / (std::string(c.clip) + ".wav"));
    const testing::ObservedRequest observed = testing::run_observed_request(pack, samples);
    ASSERT_TRUE(observed.result) << observed.result.error();
    EXPECT_EQ(testing::expect_steps_match(observed, reference, c.tolerance), reference.tokens.size());
    std::string text;
    for (float v : requests[prefix + ".text"].values) text.push_back(static_cast<char>(v));
    EXPECT_EQ(observed.result->text, text);
}

// espeak-ng's "hi" (1 s) and a 1.5 s chirp; the q8_0 pack quantizes the encoder and projector.
INSTANTIATE_TEST_SUITE_P(StoragesAndClips, GraniteSpeechRequestReference,
                         ::testing::Values(Case{"f16", pack_import::ImportQuantization::None, 2e-3, "speech"},
                                           Case{"f16", pack_import::ImportQuantization::None, 2e-3, "chirp"},
                                           Case{"q8_0", pack_import::ImportQuantization::Q8_0, 3e-2, "speech"},
                                           Case{"q8_0", pack_import::ImportQuantization::Q8_0, 3e-2, "chirp"}),
                         [](const auto& info) { return std::string(info.param.storage) + "_" + info.param.clip; });

}  // namespace
}  // namespace vestral::models::granite_speech
