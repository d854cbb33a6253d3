// One Parakeet-TDT request on the seeded pack (encoder, predictor, joint): the pack passes its
// contract, the request path decodes on the host (and refuses a joint width the metadata does not
// declare), and the registry's executor returns the same.
#include <limits>
#include <fmt/format.h>

#include "arch/builtin_inventory.h"
#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet_tdt/executor.h"
#include "models/parakeet_tdt/request_path.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "parakeet_fixture.h"
#include "registry/pack_handle.h"

namespace vestral::models::parakeet_tdt {
namespace {

using namespace parakeet::test;

// The text and words of the whole-request path are held against a transcript decoded here stage by
// stage, and the executor is then held against both. Preconditions use ASSERT because later steps
// dereference those results.
TEST(ParakeetTdtRequest, TheSeededPackDecodesOnTheHostAndThroughTheExecutor) {
    testing::TempDir dir;
    write_encoder_pack(dir / "tdt.vstr", merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")), tdt_metadata(),
                       [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "tdt.vstr");
    ASSERT_TRUE(source);
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata && index);
    auto contract = parakeet::check_parakeet_tdt_pack_contract(*metadata, *index);
    EXPECT_TRUE(contract) << contract.error();

    auto runtime = prepare_tdt_runtime(*source, false, false);
    ASSERT_TRUE(runtime) << runtime.error();
    // 32000 samples at 16 kHz last 2 seconds, which is where the 2.0f end times further down come
    // from.
    const std::vector<float> samples = tone(32000);
    auto mel = parakeet::parakeet_ctc_logmel(runtime->frontend, samples);
    ASSERT_TRUE(mel);
    auto features = fastconformer::compute_fastconformer_encoder(*runtime->encoder, {mel->values, mel->n_frames, mel->n_mels});
    ASSERT_TRUE(features);
    // The stages are run by hand here (mel, encoder, greedy decode, token text), so the expected
    // text does not come from the request function under test.
    auto tokens = decode_tdt_greedy_host(features->values, features->frames, runtime->config, runtime->predictor, runtime->joint, {}, {});
    ASSERT_TRUE(tokens);
    // An empty transcript would let the text comparisons below pass without proving anything.
    ASSERT_FALSE(tokens->empty());
    std::vector<std::uint32_t> ids;
    for (const auto& t : *tokens) ids.push_back(t.token_id);
    const std::string expected = parakeet::parakeet_token_text(runtime->tokenizer, ids).value();

    // With true as the third argument the result carries words, and these are kept to compare with
    // the executor's at the end.
    auto result = run_parakeet_tdt_request(*runtime, samples, true, {}, {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, expected);
    ASSERT_FALSE(result->words.empty());
    EXPECT_LE(result->words.back().end, 2.0f);
    // The callback reports cancellation the first time it is asked, so the error names the stage
    // before the predictor has run.
    auto cancelled = run_parakeet_tdt_request(*runtime, samples, false, [] { return true; }, {});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "parakeet-tdt decode canceled before predictor prefill");

    // The front end both variants share reports under its one name.
    auto empty = run_parakeet_tdt_request(*runtime, {}, false, {}, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "parakeet-ctc frontend: audio too short (0 samples) for one STFT frame");
    // One bad sample among 32000 is enough for a refusal, and the message is the same for NaN and
    // infinity.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> unusable = samples;
        unusable[100] = bad;
        auto refused = run_parakeet_tdt_request(*runtime, unusable, false, {}, {});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "parakeet-ctc frontend requires finite 16 kHz mono f32 audio");
    }
    // An encoder whose output width disagrees with the metadata's joint width is refused before decoding.
    runtime->config.joint_hidden += 1;
    // The raised width stays in this runtime, so nothing after this call may decode with it. The
    // executor below is given the pack source instead and is not affected.
    auto mismatched = run_parakeet_tdt_request(*runtime, samples, false, {}, {});
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(), fmt::format("parakeet-tdt encoder emitted joint width {}, metadata declares {}", kJoint, kJoint + 1));

    const registry::BuiltinExecutorPair executors = new_parakeet_tdt_executors();
    // The plan holds its own clone of the source, and its audio is filled in afterwards, since the
    // initializer leaves it empty.
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("parakeet-fastconformer-tdt")),
                                        .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {}};
    plan.audio = {audio::AudioSamples::shared(samples), 16000, 1};
    // Word timestamps must be on here because the words are compared with a result that was
    // requested with them.
    plan.options.word_timestamps = true;
    auto served = executors.batch->execute(plan);
    ASSERT_TRUE(served) << served.error().to_string();
    EXPECT_EQ(served->text, expected);
    ASSERT_EQ(served->segments.size(), 1u);
    // The single segment spans the whole audio: 32000 / 16000 = 2.0 exactly, so a plain equality
    // is enough.
    EXPECT_EQ(served->segments[0].end, 2.0f);
    EXPECT_EQ(served->segments[0].words, result->words);
}

}  // namespace
}  // namespace vestral::models::parakeet_tdt
