// The transformer decoder against the torch reference: the prompt step's layer-0 states, then the
// logits of every teacher-forced step, for f32, f16 and q8_0 projections; the step rules it refuses.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "decoder_fixture.h"
#include "models/cohere/switches.h"
#include <ggml-backend.h>

#include "test_support.h"

namespace vestral::models::cohere {
namespace {

using namespace testing;

// Feeds the reference tokens whatever the decoder predicts, so an early deviation cannot change
// later inputs. The prefix grows by one token per step, as the incremental cache requires. The
// result has one entry more than there are forced tokens, and entry k belongs to the golden
// "tf.k".
std::vector<std::vector<float>> teacher_forced_logits(CohereDecoderRuntime& rt) {
    std::vector<std::uint32_t> prefix = golden_ids("prompt");
    std::vector<std::vector<float>> out;
    for (std::uint32_t next : golden_ids("forced")) {
        auto step = run_cohere_decode_step(rt, prefix, false);
        EXPECT_TRUE(step) << step.error().to_string();
        // A failed step still adds an entry, an empty one, so that later logits keep their index.
        out.push_back(step ? step->logits : std::vector<float>{});
        prefix.push_back(next);
    }
    // The last forced token was appended after the loop's final step, so one more step is needed
    // to get the logits that follow it.
    auto last = run_cohere_decode_step(rt, prefix, false);
    EXPECT_TRUE(last) << last.error().to_string();
    out.push_back(last ? last->logits : std::vector<float>{});
    return out;
}

// Compares the intermediate states of the prompt step with the reference one by one, so that a
// deviation shows at the state where it starts and not just in the final logits.
TEST(CohereDecoder, PromptStepFollowsTheReferenceStateByState) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    // The assertions inside build_decoder return from that helper alone, not from the test.
    // Without this check a failed build would go on to dereference a null runtime.
    ASSERT_TRUE(d.runtime);
    CoherePromptTapValues taps;
    auto step = run_cohere_decode_step(*d.runtime, golden_ids("prompt"), false, &taps);
    ASSERT_TRUE(step) << step.error().to_string();
    ASSERT_EQ(taps.size(), 11u);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        EXPECT_LE(relative_to_largest(taps[i], decoder_goldens()[std::string("tap.") + kCoherePromptTapNames[i]].values), 1e-4)
            << kCoherePromptTapNames[i];
    }
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.0"].values), 1e-4);
    // The nine prompt tokens are cached after the step; the token its logits predict is not, and
    // has to be passed in with the next call.
    EXPECT_EQ(d.runtime->cached_self_tokens, 9u);
}

TEST(CohereDecoder, TeacherForcedLogitsStayWithinEachStorageTolerance) {
    // The allowed error grows with what the storage type loses. For q8_0 the rows of 48 values are
    // held as f16, so that case mixes both types.
    const std::pair<GgufPackTensorType, double> cases[] = {
        {GgufPackTensorType::F32, 1e-4}, {GgufPackTensorType::F16, 2e-3}, {GgufPackTensorType::Q8_0, 3e-2}};
    for (const auto& [type, tolerance] : cases) {
        // Copied into the arena with and without the reusable graph, and bound from the pack.
        for (auto [reusable, from_pack] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
            // A new decoder for each combination, because the cache still holds the tokens of the
            // run before and would refuse to start again from the prompt.
            DecoderUnderTest d;
            build_decoder(d, type, reusable, {}, from_pack);
            ASSERT_TRUE(d.runtime);
            // The runtime holds a loaded pack just when the weights were bound from one; this
            // shows that the case took the path it is meant to cover.
            EXPECT_EQ(d.runtime->loaded != nullptr, from_pack);
            const auto logits = teacher_forced_logits(*d.runtime);
            for (std::size_t k = 0; k < logits.size(); ++k) {
                EXPECT_LE(relative_to_largest(logits[k], decoder_goldens()["tf." + std::to_string(k)].values), tolerance)
                    << "type " << static_cast<int>(type) << " reusable " << reusable << " from pack " << from_pack << " step " << k;
            }
        }
    }
}

// Runs the same steps as the incremental test and compares them with the same goldens, which ties
// the two ways of computing a step to one reference.
TEST(CohereDecoder, RecomputingThePrefixEveryStepGivesTheSameLogits) {
    const vestral::testing::ScopedEnv off("VESTRAL_COHERE_DISABLE_INCREMENTAL_SELF_KV", "");
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    const auto logits = teacher_forced_logits(*d.runtime);
    for (std::size_t k = 0; k < logits.size(); ++k) {
        EXPECT_LE(relative_to_largest(logits[k], decoder_goldens()["tf." + std::to_string(k)].values), 1e-4) << "step " << k;
    }
    // Nothing was recorded as cached, so each step did recompute its prefix. Without this check
    // the test could pass on the incremental path.
    EXPECT_EQ(d.runtime->cached_self_tokens, 0u);
}

// The reusable graph reads every cache row under the mask, and 0 × NaN is NaN: rows not yet
// written must start as zeros, not as whatever the memory held.
TEST(CohereDecoder, FreshCachePlanesHoldZeros) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    for (const CohereSelfKvCache& kv : d.runtime->arena.self) {
        for (ggml_tensor* plane : {kv.key, kv.value}) {
            // Filled with ones before the read, so that a read that copied nothing would fail the
            // zero check. The elements are two bytes wide, hence the factor in the byte count.
            std::vector<std::uint16_t> bits(static_cast<std::size_t>(ggml_nelements(plane)), 1);
            ggml_backend_tensor_get(plane, bits.data(), 0, bits.size() * 2);
            EXPECT_TRUE(std::ranges::all_of(bits, [](std::uint16_t b) { return b == 0; }));
        }
    }
}

// Sends four bad prefixes to a runtime that already holds the prompt. The cached count must stay
// at 9 after each, and a valid step afterwards must still match the reference.
TEST(CohereDecoder, RefusedStepsLeaveTheRuntimeUsable) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    const auto prompt = golden_ids("prompt");
    ASSERT_TRUE(run_cohere_decode_step(*d.runtime, prompt, false));
    // 73 tokens are one more than the 72 logical positions of the plan. The second prefix adds two
    // tokens to the nine cached ones, although an incremental step takes exactly one.
    std::vector<std::uint32_t> long_prefix(73, 4), skipped = prompt;
    skipped.insert(skipped.end(), {20, 21});
    std::vector<std::uint32_t> huge = prompt;
    // 2147483648 is one more than the largest signed 32-bit value. The prefix has the right length
    // of ten, so the id itself is what gets refused.
    huge.push_back(0x80000000u);
    const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
        {{}, "decoder token_count must be > 0"},
        {long_prefix, "decoder token_count 73 exceeds max context 72"},
        {skipped, "incremental decoder prefix mismatch: got 11 tokens, expected 9 cached + 1"},
        {huge, "token id 2147483648 does not fit i32"},
    };
    for (const auto& [prefix, text] : cases) {
        auto refused = run_cohere_decode_step(*d.runtime, prefix, false);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: " + text);
        EXPECT_EQ(d.runtime->cached_self_tokens, 9u);
    }
    // The same runtime goes on with the prompt plus one token. Token 20 has to be the first forced
    // one for "tf.1" to be the right reference, and matching it shows that the refused calls did
    // not disturb the cached rows.
    auto next = prompt;
    next.push_back(20);
    auto step = run_cohere_decode_step(*d.runtime, next, false);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.1"].values), 1e-4);
}

// An id past the token table would gather no row: every path refuses it before its graph, the
// one-off prompt step, the reusable one-token step and the one-off one-token step alike.
TEST(CohereDecoder, AnIdPastTheTokenTableIsRefusedOnEveryStepPath) {
    // Ids run from 0 to 63 for a vocabulary of 64, so the size itself is the first id out of
    // range.
    const std::uint32_t past = static_cast<std::uint32_t>(kTinyHparams.vocab_size);
    std::vector<std::uint32_t> bad_prompt = golden_ids("prompt"), bad_next = golden_ids("prompt");
    bad_prompt[3] = past;
    bad_next.push_back(past);
    struct Case {
        bool reusable, prefilled;
        const std::vector<std::uint32_t>* prefix;
    };
    // The first case is the prompt step with a bad id in the middle. The other two run the prompt
    // first and then add one bad token, with the reusable graph and without it.
    for (const Case& c : {Case{true, false, &bad_prompt}, Case{true, true, &bad_next}, Case{false, true, &bad_next}}) {
        DecoderUnderTest d;
        build_decoder(d, GgufPackTensorType::F32, c.reusable);
        ASSERT_TRUE(d.runtime);
        if (c.prefilled) {
            ASSERT_TRUE(run_cohere_decode_step(*d.runtime, golden_ids("prompt"), false));
        }
        // The count to keep depends on the case, 0 before a prompt step and 9 after one, so it is
        // taken here and compared after the refusal.
        const std::uint64_t cached = d.runtime->cached_self_tokens;
        auto refused = run_cohere_decode_step(*d.runtime, *c.prefix, false);
        ASSERT_FALSE(refused) << "reusable " << c.reusable << " prefilled " << c.prefilled;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: token id 64 out of range for vocab_size 64");
        EXPECT_EQ(d.runtime->cached_self_tokens, cached);
    }
}

// Debug taps need the full logits, so a debugged prompt step in top-1 mode is refused, but only
// after its inputs passed their own checks.
TEST(CohereDecoder, DebuggedTop1PromptIsRefusedAfterItsInputChecks) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    const ScopedEnv debug(kCohereDebugTokens, "");
    std::vector<std::uint32_t> huge = golden_ids("prompt");
    huge.push_back(0x80000000u);
    // Both prefixes ask for top-1 output while debugging is on. The first also holds an id that
    // does not fit, and that error must win; the second has valid inputs and so reaches the
    // refusal of the mode itself.
    const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
        {huge, "token id 2147483648 does not fit i32"},
        {golden_ids("prompt"), "cohere debug-token output requires full logits"},
    };
    for (const auto& [prefix, text] : cases) {
        auto refused = run_cohere_decode_step(*d.runtime, prefix, true);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: " + text);
        EXPECT_EQ(d.runtime->cached_self_tokens, 0u);
    }
}

// A projection listed column-fastest is transposed on upload, and a quantized one in the graph's
// orientation keeps its type: both give the reference's logits.
TEST(CohereDecoder, MatricesArePlacedByTheirStoredOrientation) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.weights);
    // A copy to edit, so that the weights in the fixture keep their stored form.
    CohereDecoderWeights weights = *d.weights;
    CohereMatrixPayload& q = weights.layers[0].attn.q_weight;
    // The pack delivers this matrix row by row. If it did not, the rewrite below would not be a
    // change of orientation and the test would prove nothing.
    ASSERT_TRUE(q.row_major);
    std::vector<float> row_major;
    for (const PackTensor& t : decoder_pack_tensors(GgufPackTensorType::F32))
        if (t.name == "dec.blk.0.attn_q.weight") row_major = t.values;
    ASSERT_EQ(row_major.size(), q.rows * q.cols);
    q.values.assign(row_major.size(), 0.0f);
    // Moves element (r, c) from r * cols + c to c * rows + r. In this 48 by 48 matrix, row 1,
    // column 0 goes from index 48 to index 1. As the matrix is square, a forgotten transpose would
    // not show in its shape, just in the logits.
    for (std::uint64_t r = 0; r < q.rows; ++r)
        for (std::uint64_t c = 0; c < q.cols; ++c) q.values[c * q.rows + r] = row_major[r * q.cols + c];
    // The payload still holds the row-major form. Without it, the rewritten values are the one
    // source left for this matrix.
    q.payload.reset();
    q.row_major = false;
    auto runtime = build_cohere_decoder_runtime(weights, kTinyHparams, {decoder_plan(), kTinyHparams.decoder_d_model});
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    // The cross cache is filled after the build and before the first step. build_decoder does this
    // for its own runtime, but this one was built directly.
    ASSERT_TRUE(populate_cohere_cross_cache(**runtime, 0, decoder_rows()));
    auto step = run_cohere_decode_step(**runtime, golden_ids("prompt"), false);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.0"].values), 1e-4);

    // One value fewer than 48 * 48 = 2304. The length has to be checked before transposing, which
    // would otherwise read past the end.
    q.values.pop_back();
    auto refused = build_cohere_decoder_runtime(weights, kTinyHparams, {decoder_plan(), kTinyHparams.decoder_d_model});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: matrix transpose expected 2304 values, got 2303");

    DecoderUnderTest quantized;
    build_decoder(quantized, GgufPackTensorType::Q8_0);
    ASSERT_TRUE(quantized.runtime);
    // The rows of this projection fill whole q8_0 blocks, so it was written quantized. Its type in
    // the arena shows that it was not expanded to floats on the way.
    EXPECT_EQ(quantized.runtime->arena.layers[0].layer.ffn_down_weight->type, GGML_TYPE_Q8_0);
}

// A build the decoder cannot hold is refused before any runner exists; the first refusal decides.
TEST(CohereDecoder, ABuildItCannotHoldIsRefusedFirstRefusalFirst) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.weights);
    // One layer left, while the metadata still says two.
    CohereDecoderWeights one_layer = *d.weights;
    one_layer.layers.pop_back();
    // A weight of no length would be a tensor of no elements in the arena.
    CohereDecoderWeights empty_norm = *d.weights;
    empty_norm.emb_ln_weight.len = 0;
    CohereDecoderWeights empty_head = *d.weights;
    empty_head.head_weight.rows = 0;
    const std::string pre = "cohere-transcribe decoder graph input is invalid: ";
    // The weights are held by pointer, so the cases share the sets built above instead of copying
    // them; those must outlive the loop.
    struct Case {
        const CohereDecoderWeights* weights;
        std::uint64_t n_seq;
        std::string error;
    };
    // The third case combines two faults, a missing layer and no sequences. It must report the
    // sequence count, which fixes the order of the checks.
    for (const Case& c : {Case{&*d.weights, 0, pre + "cohere decoder n_seq must be positive"},
                          Case{&one_layer, 1, pre + fmt::format("decoder layer count mismatch: weights={}, metadata={}", one_layer.layers.size(), kTinyHparams.decoder_n_layers)},
                          Case{&one_layer, 0, pre + "cohere decoder n_seq must be positive"},
                          Case{&empty_norm, 1, pre + "dec_emb_ln_w: tensor shape dimensions must be positive"},
                          Case{&empty_head, 1, pre + "dec_head: tensor shape dimensions must be positive"}}) {
        CohereDecoderBuild build{decoder_plan(), kTinyHparams.decoder_d_model};
        build.n_seq = c.n_seq;
        auto refused = build_cohere_decoder_runtime(*c.weights, kTinyHparams, build);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
}

// A plan whose spans do not hold is refused before any runner exists, the self axis first.
TEST(CohereDecoder, APlanWhoseSpansDoNotHoldIsRefused) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.weights);
    const std::string pre = "cohere-transcribe decoder graph input is invalid: encoder-decoder ";
    // Each axis lists its logical, resident and hard-cap positions, and a valid one satisfies 0 <
    // logical <= resident <= cap.
    struct Case {
        CohereDecoderPlan plan;
        std::string error;
    };
    // In the first plan both axes are empty and the self axis is named. In the second, 70 resident
    // positions cannot hold 72 logical ones. In the third, the 13 logical positions fit under the
    // cap of 15, but the 16 resident ones do not.
    for (const Case& c : {Case{{{0, 80, 128}, {0, 16, 16}}, pre + "plan has an empty SelfAttentionKv axis"},
                          Case{{{72, 70, 128}, {13, 16, 16}}, pre + "SelfAttentionKv resident span does not cover logical span: logical=72, resident=70"},
                          Case{{{72, 80, 128}, {13, 16, 15}}, pre + "CrossAttentionKv plan exceeds hard cap 15: logical=13, resident=16"}}) {
        auto refused = build_cohere_decoder_runtime(*d.weights, kTinyHparams, {c.plan, kTinyHparams.decoder_d_model});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
}

// Bound from a pack that lacks one of the weights, the build fails naming it.
TEST(CohereDecoder, APackWithoutAWeightCannotBindTheDecoder) {
    DecoderUnderTest d;
    // The weights come from a complete pack, so reading them succeeds. The gap is just in the
    // second pack, from which the tensors are bound.
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.weights);
    std::vector<PackTensor> tensors = decoder_pack_tensors(GgufPackTensorType::F32);
    // A bias of the second layer, so the lookup has to go through the layers and name the exact
    // tensor.
    std::erase_if(tensors, [](const PackTensor& t) { return t.name == "dec.blk.1.ffn_up.bias"; });
    const WrittenPack lacking(tensors);
    CohereDecoderBuild build{decoder_plan(), kTinyHparams.decoder_d_model};
    build.weight_source = lacking.source();
    // This test calls the build directly, so it needs the same in-process parsing that
    // build_decoder sets up for itself.
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    auto refused = build_cohere_decoder_runtime(*d.weights, kTinyHparams, build);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "cohere-transcribe decoder graph input is invalid: cohere decoder verified loaded-weight context is missing tensor 'dec.blk.1.ffn_up.bias'");
}

// The self-KV path rules, checked before any node is built.
TEST(CohereDecoder, LayerStepsOutsideTheirPathAreRefused) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    auto started = ggml_runtime::start_graph(*d.runtime->runner);
    ASSERT_TRUE(started);
    ggml_tensor* marker = d.runtime->arena.head_bias;  // any tensor: both inputs must be present for the fixed-span path
    // A step lists its token count, total tokens, position offset and sequence count, then the two
    // inputs that select the fixed-span path. The limit of 80 is the resident span, not the 72
    // logical positions. One token at offset 5 makes 6 in total, so a total of 7 is refused. At
    // offset 0 the token count and the total must be equal.
    const std::pair<CohereLayerStep, std::string> cases[] = {
        {{0, 0, 0, 1}, "self-KV step token_count must be > 0"},
        {{1, 81, 80, 1}, "self-KV total tokens 81 exceed max positions 80"},
        {{3, 4, 0, 1}, "self-KV prefill mismatch: token_count=3 total_token_count=4"},
        {{1, 7, 5, 1}, "self-KV incremental path requires one token at offset 5, got token_count=1 total_token_count=7"},
        {{2, 7, 5, 1, marker, marker},
         "self-KV fixed-span path requires either one token or whole-prefix prefill at offset 0, got position_offset=5 token_count=2 total_token_count=7"},
        {{3, 4, 0, 1, marker, marker}, "self-KV fixed-span prefill mismatch: token_count=3 total_token_count=4"},
    };
    for (const auto& [step, text] : cases) {
        nn::GraphBuilder b(*started);
        // The hidden-state input is null, so these refusals have to come before it is used.
        auto refused = run_cohere_decoder_layer_stack(b, nullptr, kTinyHparams, d.runtime->arena, step, nullptr);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: " + text);
    }
    CohereHyperparameters odd = kTinyHparams;
    // 48 does not divide by 5. The step passed below is a valid one-token prefill, so the head
    // count is the sole reason to refuse.
    odd.decoder_n_heads = 5;
    nn::GraphBuilder b(*started);
    auto refused = run_cohere_decoder_layer_stack(b, nullptr, odd, d.runtime->arena, {1, 1, 0, 1}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: self-KV requires hidden size 48 divisible by attention heads 5");
}

// Each case spoils one thing about the rows or the slot, and the error must name it. Filling the
// cache properly afterwards has to work and still give the reference logits.
TEST(CohereDecoder, CrossCachePopulationRefusesRowsThePlanDoesNotHold) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    CohereEncoderRows rows = decoder_rows();
    CohereEncoderRows short_rows = rows;
    short_rows.rows = 12;
    // Shortened together with the row count, so the 12 rows are consistent in themselves and are
    // refused for not being the 13 planned.
    short_rows.values.resize(12 * 48);
    CohereEncoderRows narrow = rows;
    // 13 rows of 48 are 624 values; this leaves 623.
    narrow.values.pop_back();
    CohereEncoderRows wide = rows;
    // The values are not resized, so their length is wrong for this width too. The expected text
    // names the width, which is therefore checked before the length.
    wide.width = 64;
    const std::tuple<std::uint64_t, CohereEncoderRows, std::string> cases[] = {
        {1, rows, "cohere cross-cache slot index 1 out of range for n_seq 1"},
        {0, short_rows, "encoder-decoder CrossAttentionKv logical shape mismatch: planned=13, actual=12"},
        {0, wide, "cross-cache hidden size 64 does not match decoder d_model 48"},
        {0, narrow, "encoder rows length mismatch: got 623, expected 624"},
    };
    for (const auto& [slot, r, text] : cases) {
        auto refused = populate_cohere_cross_cache(*d.runtime, slot, r);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: " + text);
    }
    // build_decoder has already filled this slot, so this also shows that a slot can be written a
    // second time.
    ASSERT_TRUE(populate_cohere_cross_cache(*d.runtime, 0, rows));
    auto step = run_cohere_decode_step(*d.runtime, golden_ids("prompt"), false);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.0"].values), 1e-4);
}

}  // namespace
}  // namespace vestral::models::cohere
