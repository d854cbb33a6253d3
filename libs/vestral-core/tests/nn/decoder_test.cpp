// The seq2seq decoder layer against a torch recompute of whole causal prefixes: one prefill,
// prefill then single-token steps, and batched sequences over row indices; then its refusals,
// the layer stack and the last-token view.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>

#include "nn/decoder.h"
#include "nn/resident_kv.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// The width is heads times head size, 4 * 16 = 64. The 33 rows stay below the 48 cache positions,
// so part of the cache is unused even after a full run.
constexpr uint64_t kWidth = 64, kHeads = 4, kHeadDim = 16, kRows = 33, kSeqs = 3, kMaxPositions = 48;
// The cross planes hold 12 rows but the layer is told to use 10, so the last two are there to be
// left out.
constexpr uint64_t kCrossSpan = 10, kCrossResident = 12;
// Keys and values pass through F16 planes, and rounding to half precision calls for a wider margin
// than f32 results would.
constexpr double kF16Tolerance = 2e-3;

const Goldens& golden() {
    // Loaded at the first call and then shared by all tests, which only read it.
    static const Goldens g = Goldens::load("decoder.bin");
    return g;
}

// Rows [from, to) of sequence s of a [64, rows, sequences] golden.
std::vector<float> rows_of(const GoldenTensor& t, uint64_t s, uint64_t from, uint64_t to) {
    // The row count comes from the golden itself, since the cross planes have 12 rows where a
    // sequence of inputs has 33. With 33 rows a sequence takes 2112 values, so row 7 of sequence 2
    // starts at 2 * 2112 + 7 * 64 = 4672.
    const uint64_t per_seq = static_cast<uint64_t>(t.dims[0] * t.dims[1]);
    auto begin = t.values.begin() + static_cast<ptrdiff_t>(s * per_seq + from * kWidth);
    return {begin, begin + static_cast<ptrdiff_t>((to - from) * kWidth)};
}

// The same rows of several sequences, sequence by sequence.
std::vector<float> rows_of(const GoldenTensor& t, const std::vector<uint64_t>& seqs, uint64_t from, uint64_t to) {
    std::vector<float> out;
    // The order of seqs is the order of the result, and it has to match the sequence order in the
    // batch.
    for (uint64_t s : seqs) {
        auto part = rows_of(t, s, from, to);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

DecoderLayerWeights layer_weights(Inputs& in) {
    auto w = [&](const char* name) { return in.add(golden()[name]); };
    // Filled by position. There is no cross key or value projection, because the cross planes
    // enter the layer as finished keys and values.
    return {w("self_norm_weight"), w("self_norm_bias"),  w("q_weight"),          w("q_bias"),
            w("k_weight"),         w("k_bias"),          w("v_weight"),          w("v_bias"),
            w("o_weight"),         w("o_bias"),          w("cross_norm_weight"), w("cross_norm_bias"),
            w("cross_q_weight"),   w("cross_q_bias"),    w("cross_o_weight"),    w("cross_o_bias"),
            w("ffn_norm_weight"),  w("ffn_norm_bias"),   w("ffn_up_weight"),     w("ffn_up_bias"),
            w("ffn_down_weight"),  w("ffn_down_bias")};
}

// The total is the number of cached rows after the step and the offset is the row where the step
// starts, so a step over rows 7 to 8 has total 8 and offset 7. The one flash argument sets both
// attention switches.
DecoderLayerConfig config(uint64_t tokens, uint64_t seqs, uint64_t total, uint64_t offset, bool flash = true) {
    return {kWidth,     kHeads,         kHeadDim, tokens, seqs, total,
            offset,     kMaxPositions,  kCrossSpan, kCrossResident, kWidth, 1e-5f,
            FfnActivation::Relu, flash, flash};
}

// Runs both layers of one step over the given sequences and returns the two layers' outputs.
struct StepResult {
    // Both stay empty when the stack could not be built.
    std::vector<float> layer0, layer1;
};

// Builds a new graph for the step, so the cache is the only thing that links one step to the next.
// Rows must therefore be run in order from 0, on the same cache, before a later row can match its
// golden. The numbers in seqs choose golden sequences, not cache slots: a cache for one sequence
// can run golden sequence 2.
StepResult run_step(GgmlGraphRunner& runner, const ResidentKvCache& cache, const std::vector<uint64_t>& seqs,
                    uint64_t from, uint64_t to, bool batched, bool flash = true, bool head_major = false) {
    RunnerGraph g = begin(runner);
    Inputs in{g};
    const uint64_t tokens = to - from, n_seq = seqs.size();
    DecoderLayerWeights w = layer_weights(in);
    // Sequences lie one after another along the row axis, so 3 sequences of 7 tokens make 21 rows.
    ggml_tensor* hidden = in.add(rows_of(golden()["input"], seqs, from, to), kWidth, int64_t(tokens * n_seq));
    std::vector<CrossKvPlanes> cross;
    std::vector<DecoderSelfKvStep> self_kv;
    ggml_tensor* rows = nullptr;
    ggml_tensor* mask = nullptr;
    // A batch supplies its own row indices and mask. Otherwise both stay null and the layer makes
    // the mask itself when it needs one.
    if (batched) {
        std::vector<int32_t> indices;
        std::vector<uint64_t> mask_rows;
        // One index list serves all sequences, because they stand at the same row, while the mask
        // wants the rows repeated for each sequence: 7 indices but 21 mask rows for a batch of 3.
        for (uint64_t t = from; t < to; ++t) indices.push_back(int32_t(t));
        for (size_t s = 0; s < n_seq; ++s) {
            for (uint64_t t = from; t < to; ++t) mask_rows.push_back(t);
        }
        rows = in.add_i32(indices);
        auto values = build_row_index_kv_attention_mask(kMaxPositions, tokens, n_seq, mask_rows);
        // The mask spans all 48 cache positions, not just the filled ones, and its head axis of 1
        // broadcasts over the heads.
        mask = in.add_f16(*values, kMaxPositions, int64_t(tokens), 1, int64_t(n_seq));
    }
    for (size_t layer = 0; layer < 2; ++layer) {
        auto plane = [&](const char* name) {
            const GoldenTensor& t = golden()[fmt::format("{}_{}", name, layer)];
            std::vector<float> values;
            for (uint64_t s : seqs) {
                // All 12 resident rows go in, including the two past the logical span.
                auto part = rows_of(t, s, 0, kCrossResident);
                if (head_major) {
                    // [D, rows, H] of the sequence: each head's rows together.
                    std::vector<float> by_head;
                    // Head h of row r starts at r * 64 + h * 16, so head 1 of row 2 starts at 144.
                    // The result has the 12 rows of head 0, then those of head 1, and so on: the
                    // same numbers in another order.
                    for (uint64_t h = 0; h < kHeads; ++h) {
                        for (uint64_t r = 0; r < kCrossResident; ++r) {
                            auto row = part.begin() + static_cast<ptrdiff_t>(r * kWidth + h * kHeadDim);
                            by_head.insert(by_head.end(), row, row + static_cast<ptrdiff_t>(kHeadDim));
                        }
                    }
                    part = std::move(by_head);
                }
                values.insert(values.end(), part.begin(), part.end());
            }
            // The shape has to follow the order built above, head size first and heads third.
            if (head_major) return in.add(values, kHeadDim, kCrossResident, kHeads, int64_t(n_seq));
            return in.add(values, kWidth, kCrossResident, int64_t(n_seq));
        };
        // The flag travels with the planes, as the layer has to know which of the two layouts it
        // gets.
        cross.push_back({plane("cross_key"), plane("cross_value"), head_major});
        // These point into the caller's cache, which must live until the graph has been computed.
        self_kv.push_back({cache.layers[layer].key, cache.layers[layer].value, rows, mask});
    }
    const DecoderLayerConfig c = config(tokens, n_seq, to, from, flash);
    std::vector<ggml_tensor*> outputs;
    // Both layers share one set of weights and differ in their input, cross planes and cache
    // planes.
    const std::vector<DecoderLayerWeights> layers{w, w};
    // With void as the capture type and a null pointer, no debug capture takes place.
    auto out = run_decoder_layer_stack<DecoderLayerWeights, void>(
        hidden, layers, cross, self_kv, from, nullptr,
        [&](size_t, ggml_tensor* x, const DecoderLayerWeights& lw, const CrossKvPlanes& cp, const DecoderSelfKvStep& kv,
            void*) -> std::expected<ggml_tensor*, DecoderStackError> {
            auto layer = build_seq2seq_decoder_layer(g, x, c, lw, kv, cp);
            if (!layer) return std::unexpected(layer.error());
            // A single token may look at all rows up to its own, so it needs no mask, and a batch
            // has brought one already. That leaves the prefill of several tokens.
            EXPECT_EQ(layer->pending_mask.has_value(), !batched && tokens > 1);
            if (layer->pending_mask) {
                // The layer creates the mask tensor but does not fill it, so its values are queued
                // here for upload before the graph is computed.
                in.f16.emplace_back(layer->pending_mask->tensor, *layer->pending_mask->values);
                EXPECT_STREQ(ggml_get_name(layer->pending_mask->tensor), kDecoderSelfMaskName);
            }
            // Kept for both layers, because the stack itself returns just the last output.
            outputs.push_back(layer->output);
            return layer->output;
        });
    EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
    if (!out) return {};
    auto values = in.compute(outputs);
    return {values[0], values[1]};
}

// Two layers of F16 keys and values with room for 48 rows per sequence. The sequence count is
// fixed here, so a batch needs a cache of its own.
ResidentKvCache planes(GgmlGraphRunner& runner, uint64_t n_seq) {
    auto cache = build_resident_kv_cache(runner, 2, kHeadDim, kMaxPositions, kHeads, n_seq, "test_kv",
                                         KvElementType::F16, KvElementType::F16);
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().to_string());
    return std::move(*cache);
}

// Layer 1 reads the output of layer 0, so a deviation in layer 0 tends to appear in both; the
// lower failing layer is the place to look first.
void expect_rows(const StepResult& r, const std::vector<uint64_t>& seqs, uint64_t from, uint64_t to,
                 const std::string& what) {
    expect_close(r.layer0, rows_of(golden()["output_0"], seqs, from, to), kF16Tolerance, what + " layer 0");
    expect_close(r.layer1, rows_of(golden()["output_1"], seqs, from, to), kF16Tolerance, what + " layer 1");
}

// One step covers all 33 rows, so causality rests on the layer's own mask and not on the order of
// steps.
TEST(DecoderLayer, WholePrefixPrefillMatchesTorch) {
    GgmlGraphRunner runner = cpu_runner();
    ResidentKvCache cache = planes(runner, 1);
    expect_rows(run_step(runner, cache, {1}, 0, kRows, false), {1}, 0, kRows, "prefill of 33");
}

TEST(DecoderLayer, PrefillThenSingleTokenStepsEqualTheCausalRecompute) {
    GgmlGraphRunner runner = cpu_runner();
    ResidentKvCache cache = planes(runner, 1);
    expect_rows(run_step(runner, cache, {2}, 0, 7, false), {2}, 0, 7, "prefill of 7");
    // Rows 7 to 32 follow one at a time, 26 steps, each reading all earlier rows from the cache. A
    // key or value written to the wrong row would show from the next step on.
    for (uint64_t p = 7; p < kRows; ++p) {
        expect_rows(run_step(runner, cache, {2}, p, p + 1, false), {2}, p, p + 1, fmt::format("step {}", p));
    }
}

// The goldens are the ones single sequences are held to, so any leak between the sequences of a
// batch shows as a difference.
TEST(DecoderLayer, BatchedRowsEqualPerSequenceRuns) {
    GgmlGraphRunner runner = cpu_runner();
    ResidentKvCache cache = planes(runner, kSeqs);
    const std::vector<uint64_t> seqs{0, 1, 2};
    expect_rows(run_step(runner, cache, seqs, 0, 7, true), seqs, 0, 7, "batched prefill");
    for (uint64_t p = 7; p < 12; ++p) {
        expect_rows(run_step(runner, cache, seqs, p, p + 1, true), seqs, p, p + 1, fmt::format("batched step {}", p));
    }
}

TEST(DecoderLayer, ExplicitSoftmaxAttentionMatchesTorchAlone) {
    // Flash attention off: scores, softmax and weighted values, in prefill, steps and batches.
    GgmlGraphRunner runner = cpu_runner();
    ResidentKvCache single = planes(runner, 1);
    expect_rows(run_step(runner, single, {2}, 0, 7, false, false), {2}, 0, 7, "explicit prefill of 7");
    for (uint64_t p = 7; p < 10; ++p) {
        expect_rows(run_step(runner, single, {2}, p, p + 1, false, false), {2}, p, p + 1, fmt::format("explicit step {}", p));
    }
    // A second cache, because the first has room for one sequence only.
    ResidentKvCache batch = planes(runner, kSeqs);
    const std::vector<uint64_t> seqs{0, 1, 2};
    expect_rows(run_step(runner, batch, seqs, 0, 7, true, false), seqs, 0, 7, "explicit batched prefill");
    expect_rows(run_step(runner, batch, seqs, 7, 8, true, false), seqs, 7, 8, "explicit batched step");
}

// The expected rows do not change with the layout of the cross planes, so the goldens serve for
// both.
TEST(DecoderLayer, HeadMajorCrossPlanesGiveTheSameLayers) {
    // Each head's cross rows together, on both attention paths, one sequence and three.
    GgmlGraphRunner runner = cpu_runner();
    for (bool flash : {true, false}) {
        // New caches for each attention path, so that the second path cannot read rows written by
        // the first.
        ResidentKvCache single = planes(runner, 1);
        expect_rows(run_step(runner, single, {2}, 0, 7, false, flash, true), {2}, 0, 7, fmt::format("flash {} prefill of 7", flash));
        expect_rows(run_step(runner, single, {2}, 7, 8, false, flash, true), {2}, 7, 8, fmt::format("flash {} step 7", flash));
        ResidentKvCache batch = planes(runner, kSeqs);
        const std::vector<uint64_t> seqs{0, 1, 2};
        expect_rows(run_step(runner, batch, seqs, 0, 7, true, flash, true), seqs, 0, 7, fmt::format("flash {} batched prefill", flash));
        expect_rows(run_step(runner, batch, seqs, 7, 8, true, flash, true), seqs, 7, 8, fmt::format("flash {} batched step", flash));
    }
}

TEST(DecoderLayer, EachAttentionPathNamesItsNodes) {
    // A mask whose head axis cannot broadcast over 4 heads: the flash node refuses it, the explicit
    // path only at its softmax.
    GgmlGraphRunner runner = cpu_runner();
    OperandContext op;
    ggml_tensor* w = op.f32(kWidth, kWidth);
    ggml_tensor* b = op.f32(kWidth);
    // Square matrices and 64-wide vectors fill the slots by position; the feed-forward pair goes
    // from 64 to 128 and back.
    DecoderLayerWeights weights{b, b, w, b, w, b, w, b, w, b, b, b, w, b, w, b, b, b,
                                op.f32(kWidth, 128), op.f32(128), op.f32(128, kWidth), b};
    ggml_tensor* key = op.t(GGML_TYPE_F16, kHeadDim, kMaxPositions, kHeads, 1);
    ggml_tensor* value = op.t(GGML_TYPE_F16, kHeadDim, kMaxPositions, kHeads, 1);
    // Three does not divide four heads, while the other axes of 1 would broadcast.
    ggml_tensor* mask = op.t(GGML_TYPE_F16, 1, 1, 3, 1);
    CrossKvPlanes cross{op.f32(kWidth, kCrossResident), op.f32(kWidth, kCrossResident)};
    for (const auto& [flash, label] :
         {std::pair{true, "ggml_flash_attn_ext(self)"}, std::pair{false, "ggml_soft_max_ext(self_qk)"}}) {
        RunnerGraph g = begin(runner);
        // One token at row 0 of one sequence, with a mask but no row indices, so the mask's shape
        // is the first thing to be refused.
        auto refused = build_seq2seq_decoder_layer(g, op.f32(kWidth, 1), config(1, 1, 1, 0, flash), weights,
                                                   {key, value, nullptr, mask}, cross);
        ASSERT_FALSE(refused);
        EXPECT_STREQ(refused.error().label, label);
    }
}

TEST(DecoderLayer, RefusalsBeforeAndDuringTheBuild) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* w = op.f32(kWidth, kWidth);
    ggml_tensor* b = op.f32(kWidth);
    DecoderLayerWeights weights{b, b, w, b, w, b, w, b, w, b, b, b, w, b, w, b, b, b,
                                op.f32(kWidth, 128), op.f32(128), op.f32(128, kWidth), b};
    // The last axis is the sequence count, 2 here, to suit the batched configuration.
    ggml_tensor* key = op.t(GGML_TYPE_F16, kHeadDim, kMaxPositions, kHeads, 2);
    ggml_tensor* value = op.t(GGML_TYPE_F16, kHeadDim, kMaxPositions, kHeads, 2);
    ggml_tensor* rows = op.t(GGML_TYPE_I32, 1);
    ggml_tensor* mask = op.t(GGML_TYPE_F16, kMaxPositions, 1, 1, 2);
    CrossKvPlanes cross{op.f32(kWidth, kCrossResident, 2), op.f32(kWidth, kCrossResident, 2)};
    // Two rows can be read as one token of two sequences or as two tokens of one, so the same
    // input suits both configurations below.
    ggml_tensor* input = op.f32(kWidth, 2);

    struct Case {
        DecoderLayerConfig config;
        DecoderSelfKvStep kv;
        const char* label;
        const char* text;
        // True when the refusal comes before any tensor has been added to the graph context.
        bool adds_nothing;
    };
    auto with = [](DecoderLayerConfig c, auto change) {
        // The configuration arrives by value, so the change does not reach the shared base.
        change(c);
        return c;
    };
    const DecoderLayerConfig batched = config(1, 2, 5, 0);
    const DecoderLayerConfig prefill = config(2, 1, 2, 0);
    // Checks run in a fixed order: with both row indices and mask absent, the indices are
    // reported. The epsilon is refused at the first norm, before a tensor exists. A cross span of
    // 0 or 13 lies just outside 1 to 12 and is noticed only after the self-attention has added its
    // tensors, so those cases leave some behind.
    const Case cases[] = {
        {with(batched, [](auto& c) { c.n_seq = 0; }), {key, value, rows, mask}, "seq2seq_layer",
         "seq2seq n_seq must be positive", true},
        {batched, {key, value, nullptr, mask}, "seq2seq_layer", "batched seq2seq self-KV requires row indices", true},
        {batched, {key, value, nullptr, nullptr}, "seq2seq_layer", "batched seq2seq self-KV requires row indices", true},
        {batched, {key, value, rows, nullptr}, "seq2seq_layer", "batched seq2seq self-attention requires a fixed mask",
         true},
        {with(batched, [](auto& c) { c.norm_eps = 0; }), {key, value, rows, mask}, "ggml_norm(layer_norm)",
         "ggml_norm epsilon must be finite and positive", true},
        {with(batched, [](auto& c) { c.norm_eps = -1; }), {key, value, rows, mask}, "ggml_norm(layer_norm)",
         "ggml_norm epsilon must be finite and positive", true},
        {with(batched, [](auto& c) { c.norm_eps = NAN; }), {key, value, rows, mask}, "ggml_norm(layer_norm)",
         "ggml_norm epsilon must be finite and positive", true},
        {with(batched, [](auto& c) { c.cross_logical_span = 0; }), {key, value, rows, mask}, "decoder_cross_k",
         "seq2seq cross-KV logical span must be in 1..=resident span", false},
        {with(batched, [](auto& c) { c.cross_logical_span = kCrossResident + 1; }), {key, value, rows, mask},
         "decoder_cross_k", "seq2seq cross-KV logical span must be in 1..=resident span", false},
        // Cache rows past any byte offset: the per-head copy, or with row indices the history view, refuses.
        {with(prefill, [](auto& c) { c.max_positions = uint64_t{1} << 62; }), {key, value, nullptr, nullptr},
         "decoder_self_k_cache", "nn::decoder shape overflow", false},
        {with(batched, [](auto& c) { c.max_positions = uint64_t{1} << 62; }), {key, value, rows, mask},
         "decoder_self_k_persistent", "nn::decoder shape overflow", false},
    };
    for (const Case& c : cases) {
        // Counted anew for each case, because the cases share one graph and late refusals leave
        // their tensors in it.
        const int before = tensor_count(g.context);
        auto result = build_seq2seq_decoder_layer(g, input, c.config, weights, c.kv, cross);
        expect_refused(result, c.label, U(c.text));
        EXPECT_EQ(tensor_count(g.context) == before, c.adds_nothing) << c.text;
    }
    // A family's own names replace the layer's.
    DecoderLayerLabels own;
    // Only the labels set here differ; the message text stays the layer's.
    own.cross_k = "family_cross_k";
    expect_refused(build_seq2seq_decoder_layer(g, input, with(batched, [](auto& c) { c.cross_logical_span = 0; }), weights,
                                               {key, value, rows, mask}, cross, own),
                   "family_cross_k", U("seq2seq cross-KV logical span must be in 1..=resident span"));
    // The unchanged configuration builds, even in a graph that has seen all these refusals, so
    // each refusal above is due to the one thing its row changes.
    EXPECT_TRUE(build_seq2seq_decoder_layer(g, input, batched, weights, {key, value, rows, mask}, cross));

    // The per-head key and value copies too, the key's first: a graph context too small for the
    // next step fails that step, so growing the context a tensor at a time fails each step in turn.
    own.self_k_heads = "family_self_k";
    own.self_v_heads = "family_self_v";
    std::map<std::string, uint64_t> failed_at;  // label -> smallest context that fails there
    GraphRunnerOptions options;
    options.cpu_threads = 1;
    graph_context_bytes_stored(options, 512);
    // The context grows by one tensor's overhead at a time, up to the full size. The value copy is
    // the later of the two steps, so the search can end once it has failed.
    for (uint64_t bytes = ggml_tensor_overhead(); bytes < options.context_bytes && !failed_at.contains("family_self_v");
         bytes += ggml_tensor_overhead()) {
        GraphRunnerOptions small = options;
        small.context_bytes = bytes;
        auto small_runner = init_graph_runner_backend(small);
        ASSERT_TRUE(small_runner);
        auto small_graph = start_graph(*small_runner);
        // The smallest contexts may not even hold an empty graph, and they say nothing about the
        // layer.
        if (!small_graph) continue;
        // The prefill configuration without row indices takes the path that copies head by head.
        auto built = build_seq2seq_decoder_layer(*small_graph, input, prefill, weights, {key, value, nullptr, nullptr}, cross, own);
        // An existing entry is left alone and the size only grows, so the smallest size stays for
        // each label.
        if (!built) failed_at.emplace(built.error().label, bytes);
    }
    ASSERT_TRUE(failed_at.contains("family_self_k") && failed_at.contains("family_self_v"));
    // Failing with less room means the step comes earlier, so the key copy precedes the value
    // copy.
    EXPECT_LT(failed_at["family_self_k"], failed_at["family_self_v"]);
}

TEST(DecoderLayer, SingleTokenWithoutMaskAndThePerHeadCopyOffsets) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* heads = op.f32(64, 1, 4);
    // F16 with 448 rows per head, so each row of 64 values takes 128 bytes.
    ggml_tensor* plane = op.t(GGML_TYPE_F16, 64, 448, 4, 1);
    ASSERT_TRUE(copy_heads_into_kv_cache(g, heads, plane, 256, 1, 4, 448, 5, "decoder_self_k_cache"));
    // The copies are recorded as side-effect roots, one for each of the 4 heads.
    ASSERT_EQ(g.side_effect_roots.size(), 4u);
    for (uint64_t h = 0; h < 4; ++h) {
        // The second source of a copy is its destination view. Head 1 at row 5 starts at (448 + 5)
        // * 64 * 2 = 57984 bytes.
        EXPECT_EQ(g.side_effect_roots[h]->src[1]->view_offs, (h * 448 + 5) * 64 * 2) << h;
    }
    // A head count of zero gets the same message as a size that is too large.
    expect_refused(copy_heads_into_kv_cache(g, heads, plane, 256, 1, 0, 448, 5, "decoder_self_v_cache"),
                   "decoder_self_v_cache", U("nn::decoder shape overflow"));
    expect_refused(copy_heads_into_kv_cache(g, heads, plane, 256, uint64_t{1} << 60, 4, 448, 5, "decoder_self_v_cache"),
                   "decoder_self_v_cache", U("nn::decoder shape overflow"));
    expect_refused(self_kv_history_view(g, plane, 256, 64, 4, 0, 448, 1, "decoder_self_k_persistent"),
                   "decoder_self_k_persistent", U("nn::decoder shape overflow"));
    // 2^40 * 2^40 = 2^80 does not fit in 64 bits.
    expect_refused(merge_attention_heads(g, heads, 256, uint64_t{1} << 40, uint64_t{1} << 40, "ggml_reshape_2d(self_merge)"),
                   "ggml_reshape_2d(self_merge)", U("nn::decoder shape overflow"));
    expect_refused(cross_kv_span_view(g, op.f32(256, 12, 2), uint64_t{1} << 62, 64, 10, 12, 4, 2, "decoder_cross_v"),
                   "decoder_cross_v", U("nn::decoder shape overflow"));
}

TEST(DecoderLayerStack, LengthsLayersAndDebugCapture) {
    // Stand-ins for hidden states: each layer hands on the next element.
    std::vector<ggml_tensor> hidden(5);
    ggml_tensor* start = hidden.data();
    std::vector<int> layers(4);
    std::vector<CrossKvPlanes> cross(4);
    // One short of the four layers, on purpose.
    std::vector<DecoderSelfKvStep> self_kv(3);
    int calls = 0;
    auto counting = [&](size_t, ggml_tensor* x, const int&, const CrossKvPlanes&, const DecoderSelfKvStep&,
                        int*) -> std::expected<ggml_tensor*, DecoderStackError> {
        ++calls;
        return x;
    };
    auto mismatch = run_decoder_layer_stack<int, int>(start, layers, cross, self_kv, 0, nullptr, counting);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(), "decoder layer-stack length mismatch: layers=4, cross_layers=4, self_kv_layers=3");
    // The lengths are compared before the first layer runs, so a mismatch leaves nothing half
    // built.
    EXPECT_EQ(calls, 0);

    auto none = run_decoder_layer_stack<int, int>(start, {}, {}, {}, 0, nullptr, counting);
    EXPECT_EQ(*none, start) << "zero layers return the input";

    // Brings the lengths into agreement for the runs below.
    self_kv.resize(4);
    // Its value does not matter; the callback looks only at whether it receives the pointer or
    // null.
    int capture = 0;
    for (uint64_t offset : {0u, 5u}) {
        // A failing index equal to the layer count is never reached, so that round runs through.
        for (size_t failing : {size_t{2}, layers.size()}) {
            std::vector<std::pair<size_t, bool>> seen;
            auto chained = run_decoder_layer_stack<int, int>(
                start, layers, cross, self_kv, offset, &capture,
                [&](size_t i, ggml_tensor* x, const int&, const CrossKvPlanes&, const DecoderSelfKvStep&,
                    int* c) -> std::expected<ggml_tensor*, DecoderStackError> {
                    EXPECT_EQ(x, start + i) << "layer " << i << " takes the previous layer's output";
                    seen.emplace_back(i, c != nullptr);
                    if (i == failing) {
                        return std::unexpected(LabelledGraphError{"decoder_ffn_up", graph_error::unsupported("x")});
                    }
                    // Moving on by one element lets the check above tell whose output each layer
                    // received.
                    return x + 1;
                });
            if (failing < layers.size()) {
                ASSERT_FALSE(chained);
                EXPECT_EQ(chained.error().to_string(), "decoder_ffn_up: " + U("x")) << "the first error, unchanged";
                // A failure at layer 2 has seen layers 0, 1 and 2, which makes three calls.
                EXPECT_EQ(seen.size(), failing + 1) << "no layer runs after a failure";
            } else {
                EXPECT_EQ(*chained, start + 4);
            }
            // The capture pointer reaches layer 0 of a run that starts at offset 0 and no other;
            // at offset 5 all layers get null.
            for (auto [i, captured] : seen) EXPECT_EQ(captured, i == 0 && offset == 0) << "layer " << i;
        }
    }
}

TEST(LastTokenHiddenView, RowOffsetsAndRefusals) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* hidden = op.f32(64, 3);
    EXPECT_EQ(value_of(last_token_hidden_view(g, hidden, 64, 1)).tensor->view_offs, 0u);
    auto last = value_of(last_token_hidden_view(g, hidden, 64, 3)).tensor;
    // The last of three rows starts after two rows of 64 floats, at 512 bytes.
    EXPECT_EQ(last->view_offs, 2u * 64 * 4);
    EXPECT_EQ(last->ne[0], 64);
    EXPECT_EQ(last->ne[1], 1);
    // A width of 2^62 floats takes 2^64 bytes, so the row size itself overflows. A width of 2^30
    // gives a row of 2^32 bytes, which fits, but the offset of nearly 2^40 such rows does not.
    const std::pair<std::pair<uint64_t, uint64_t>, const char*> cases[] = {
        {{0, 3}, "last-token hidden view requires non-zero dimensions"},
        {{64, 0}, "last-token hidden view requires non-zero dimensions"},
        {{uint64_t{1} << 62, 1}, "last-token hidden row byte width overflows usize"},
        {{uint64_t{1} << 30, uint64_t{1} << 40}, "last-token hidden byte offset overflows usize"},
    };
    for (auto [dims, text] : cases) {
        EXPECT_EQ(last_token_hidden_view(g, hidden, dims.first, dims.second).error().to_string(), U(text));
    }
}

}  // namespace
}  // namespace vestral::nn
