// Whole requests of the random language model with the wide head rows as the kernel runs them (the
// registry's dispatch, the audio and decoder halves, the greedy loop with its stop rules) against
// the torch reference of the same requests, from the log-mel front end on: every step's logits, the
// tokens and the text.
#include "../nn/nn_fixture.h"
#include "checkpoint_folder.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "request_steps.h"

namespace vestral::models::granite_speech {
namespace {

class GraniteSpeechRequestReference : public ::testing::TestWithParam<testing::RequestCase> {};

// Some of the reference's top-1 margins are within twice the q8_0 bound: there the q8_0 pack's
// token is not held to the reference's, but the decode must still go the reference's way.
TEST_P(GraniteSpeechRequestReference, EveryStepOfTheRequestIsTheReferences) {
    if (!test::checkpoint().ready) GTEST_SKIP() << "torch is not installed";
    const testing::RequestCase& c = GetParam();
    static testing::ImportedPacks packs;
    const auto pack = packs.get(c.storage, [&](const auto& out) {
        return convert_local_granite_speech_source_to_runtime_pack(
            testing::local_import_request("tiny-granite-random", test::checkpoint().path / "random", out, c.quantization()));
    });
    static const nn::test::Goldens requests((test::checkpoint().path / "requests.bin").string());
    testing::expect_request_is_the_references(requests, std::string("random.") + c.storage + "." + c.clip, pack,
                                              testing::float_wav_samples(test::checkpoint().path / (std::string(c.clip) + ".wav")), c.tolerance,
                                              std::string_view(c.storage) != "q8_0");
}

// espeak-ng's "hi" (1 s) and a 1.5 s chirp; the q8_0 pack quantizes the encoder and projector.
INSTANTIATE_TEST_SUITE_P(StoragesAndClips, GraniteSpeechRequestReference,
                         ::testing::Values(testing::RequestCase{"f16", 2e-3, "speech"}, testing::RequestCase{"f16", 2e-3, "chirp"},
                                           testing::RequestCase{"q8_0", 3e-2, "speech"}, testing::RequestCase{"q8_0", 3e-2, "chirp"}),
                         testing::request_case_name);

}  // namespace
}  // namespace vestral::models::granite_speech
