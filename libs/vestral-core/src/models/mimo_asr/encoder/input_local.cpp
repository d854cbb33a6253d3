/*
 * Turns RVQ codes into one decoder-width row per group by looking up speech embeddings, running a
 * small transformer over each group and projecting the result. Frame embeddings come by one of two
 * routes: on the host, tables are loaded and summed and the sums passed in as a span; on the
 * device, the runtime binds the same tables and the graph gathers the rows from codes. A runtime
 * has to be built before it can be run, and its `device_tables` decide whether codes are accepted.
 * Each run first checks the shapes in a plan, then builds and computes one graph.
 */
#include "models/mimo_asr/encoder/input_local.h"

#include <fmt/format.h>

#include <numeric>

#include "execution/weight_placement.h"
#include "ggml_runtime/input_upload.h"
#include "models/mimo_asr/encoder/encoder_parts.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "nn/norm.h"
#include "nn/rotary.h"

namespace vestral::models::mimo_asr {

using namespace ggml_runtime;
using nn::GraphBuilder;

namespace {

using LE = MimoInputLocalError;
// One epsilon serves the attention, feed-forward and final norms.
constexpr float kRmsEpsilon = 1e-6f;

// Both helpers flatten a lower-level failure to text. Construction errors also keep the stage,
// which is what tells apart failures of the many small build steps.
LE local_construction(std::string stage, const GgmlCpuGraphError& e) { return LE{LE::GraphConstruction{std::move(stage), e.to_string()}}; }
LE local_execution(std::string detail) { return LE{LE::GraphExecution{std::move(detail)}}; }

// Every block uses the same labels, so a label names the operation but not the block it belongs
// to.
constexpr MimoAttentionLabels kInputLocalAttention{
    {"inlocal_q_reshape", "inlocal_q_permute", "inlocal_q_cont"}, {"inlocal_k_reshape", "inlocal_k_permute", "inlocal_k_cont"},
    {"inlocal_v_reshape", "inlocal_v_permute", "inlocal_v_cont"}, "inlocal_q_rope", "inlocal_k_rope",
    {"inlocal_attn_scores", "inlocal_attn_softmax",
     {"inlocal_attn_v_t", "inlocal_attn_v_t_cont", "inlocal_attn_ctx", "inlocal_attn_merge", "inlocal_attn_merge_cont", "inlocal_attn_merge_reshape"}}};
constexpr nn::GatedFfnLabels kInputLocalFfn{"inlocal_ffn_gate", "inlocal_ffn_silu", "inlocal_ffn_up",
                                            "inlocal_ffn_mul", "inlocal_ffn_down", "inlocal_ffn_residual"};

// One pre-norm block: attention and then the feed-forward each read a normalised copy, and their
// output is added to the input that was not normalised. The shape of `x` is unchanged, so blocks
// can be chained.
ggml_tensor* input_local_layer(GraphBuilder& b, ggml_tensor* x, const MimoInputLocalLayer& l, ggml_tensor* positions, const RopeParams& rope,
                               const MimoInputLocalConfig& c, std::uint64_t groups) {
    ggml_tensor* a = nn::rms_norm(b, x, kRmsEpsilon, l.attn_norm_w, {"inlocal_attn_norm", "inlocal_attn_norm_scale", nullptr});
    // Query, key and value have biases; the attention output and the three feed-forward matrices
    // have none, which is why only three bias tensors are loaded per block.
    ggml_tensor* q = nn::linear(b, a, {l.q_w, l.q_b, false, "inlocal_q", "inlocal_q_bias"});
    ggml_tensor* k = nn::linear(b, a, {l.k_w, l.k_b, false, "inlocal_k", "inlocal_k_bias"});
    ggml_tensor* v = nn::linear(b, a, {l.v_w, l.v_b, false, "inlocal_v", "inlocal_v_bias"});
    // The sequence length given here is group_size and the group count is a separate dimension, so
    // frames attend only within their own group. With group_size 4 and 12 frames, attention runs
    // over 3 groups of 4, not over 12 frames.
    ggml_tensor* ctx = mimo_full_attention(b, q, k, v, positions, rope, {c.head_dim, c.head_count, c.group_size, groups}, kInputLocalAttention);
    ggml_tensor* h = b.add(x, b.mul_mat(l.out_w, ctx, "inlocal_out"), "inlocal_attn_residual");
    ggml_tensor* f = nn::rms_norm(b, h, kRmsEpsilon, l.ffn_norm_w, {"inlocal_ffn_norm", "inlocal_ffn_norm_scale", nullptr});
    // `f` is the normalised input and `h` the residual it is added to; swapping them would still
    // fit the shapes but change the result.
    return nn::gated_ffn(b, f, h, nn::FfnActivation::Silu, {l.gate_w, {}}, {l.up_w, {}}, {l.down_w, {}}, kInputLocalFfn, false);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> mimo_speech_vocabulary_sizes(const MimoAudioTokenizerConfig& tokenizer) {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t size : tokenizer.codebook_sizes) {
        std::uint32_t vocabulary = 0;
        // A size of 1024 gives 1025 rows. 4294967295 would wrap to 0, so the whole list is refused
        // instead. A tokenizer with no codebooks gives an empty list, not nullopt.
        if (__builtin_add_overflow(size, 1u, &vocabulary)) return std::nullopt;
        sizes.push_back(vocabulary);
    }
    return sizes;
}

std::expected<MimoSpeechEmbeddingTables, GgufTensorDataError> load_mimo_speech_embedding_tables(const GgufTensorReader& reader, const MimoInputLocalConfig& config,
                                                                                                const MimoAudioTokenizerConfig& tokenizer) {
    MimoSpeechEmbeddingTables out;
    out.row_width = config.embedding_length;
    for (std::size_t n = 0; n < tokenizer.codebook_sizes.size(); ++n) {
        // Widened before the addition, so the extra row cannot wrap the count.
        const std::uint64_t vocabulary = std::uint64_t{tokenizer.codebook_sizes[n]} + 1;
        // ggml puts the fastest-varying dimension first, so the row width leads and each embedding
        // row is contiguous. The summing code relies on this when it steps to a row by code *
        // width.
        const std::uint64_t dims[] = {config.embedding_length, vocabulary};
        auto values = read_gguf_tensor_values(reader, mimo_stack_tensor_name("speech_embd", n, "weight"), dims);
        if (!values) return std::unexpected(std::move(values.error()));
        out.tables.push_back(std::move(*values));
        out.vocabulary_sizes.push_back(vocabulary);
        // The codes of a codebook with 1024 entries run from 0 to 1023, so index 1024, the last
        // row, is the zero embedding.
        out.zero_embedding_indices.push_back(static_cast<std::int32_t>(tokenizer.codebook_sizes[n]));
    }
    return out;
}

std::expected<std::vector<float>, LE> sum_mimo_speech_embeddings(const MimoSpeechEmbeddingTables& t, const MimoRvqCodes& codes) {
    // The three lists are indexed by channel in the loop below, so each must have exactly one
    // entry per channel of the codes.
    if (t.tables.size() != codes.channels || t.vocabulary_sizes.size() != codes.channels || t.zero_embedding_indices.size() != codes.channels) {
        return std::unexpected(LE{LE::EmbeddingTables{t.tables.size(), codes.channels}});
    }
    const std::uint64_t d = t.row_width, frames = codes.frames;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(frames, d, &count)) return std::unexpected(LE{LE::Overflow{}});
    // Starting from zero means that a frame whose codes are all skipped yields a zero row instead
    // of being dropped, so the frame count is kept.
    std::vector<float> sums(count, 0.0f);
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::uint64_t c = 0; c < codes.channels; ++c) {
            // Codes are channel-major while the sums are frame-major. With 3 frames, channel 2 at
            // frame 1 is read from 2 * 3 + 1 = 7 and added to the row starting at 1 * d.
            const std::int32_t code = codes.values[c * frames + f];
            // With 1024 entries and a zero index of 1024, code 1023 adds its row, 1024 is skipped
            // as the zero embedding, and 1025 is skipped as past the table.
            if (code < 0 || code == t.zero_embedding_indices[c] || static_cast<std::uint64_t>(code) >= t.vocabulary_sizes[c]) continue;
            const float* row = t.tables[c].data() + static_cast<std::uint64_t>(code) * d;
            for (std::uint64_t i = 0; i < d; ++i) sums[f * d + i] += row[i];
        }
    }
    return sums;
}

// Works in three passes: open the pack, create or bind every tensor, then read and upload the
// copied vectors. The steps share one FirstFailure, and the runtime is handed out only through its
// result at the end.
std::expected<std::unique_ptr<MimoInputLocalRuntime>, LE> build_mimo_input_local_runtime(const RuntimeSource& source, const MimoInputLocalConfig& config,
                                                                                        bool device_resident) {
    auto rt = std::make_unique<MimoInputLocalRuntime>();
    rt->config = config;
    GraphRunnerOptions options = resolved_runner_options(device_resident ? GraphBackendKind::Gpu : GraphBackendKind::Cpu, {});
    FirstFailure<LE> run;
    // The count covers the vectors copied into the arena: five per block (two norms and three
    // biases) plus the final norm, so 6 blocks give 31. It must change together with the `vector`
    // calls below.
    const auto reader = open_mimo_encoder(run, *rt, source, options, config.block_count * 5 + 1);
    if (!run) return std::move(run).failure();

    const std::uint64_t d = config.embedding_length;
    // Arena tensors still to be filled, with their pack names. Filling waits until every tensor
    // has been declared.
    std::vector<std::pair<ggml_tensor*, std::string>> pending;
    auto vector = [&](std::string name) {
        ggml_tensor* t = run.take([&] { return arena_new_tensor_1d_f32(*rt->arena, d, "mimo_inlocal_upload"); },
                                  [](const auto& e) { return local_construction("mimo_inlocal_upload", e); });
        // A failed allocation is not queued, so the upload loop meets no null tensor. The null
        // does land in the layer, but `run` has then failed and the runtime is not returned.
        if (t) pending.emplace_back(t, std::move(name));
        return t;
    };
    auto bind = [&](const std::string& name) { return bind_loaded(run, rt->loaded.get(), name, [](const std::string& n) { return LE{LE::ZeroCopyBinding{n}}; }); };
    for (std::uint64_t i = 0; i < config.block_count; ++i) {
        auto n = [i](const char* suffix) { return mimo_stack_tensor_name("inlocal.blk", i, suffix); };
        rt->layers.push_back({.attn_norm_w = vector(n("attn_norm.weight")),
                              .q_w = bind(n("attn_q.weight")),
                              .q_b = vector(n("attn_q.bias")),
                              .k_w = bind(n("attn_k.weight")),
                              .k_b = vector(n("attn_k.bias")),
                              .v_w = bind(n("attn_v.weight")),
                              .v_b = vector(n("attn_v.bias")),
                              .out_w = bind(n("attn_output.weight")),
                              .ffn_norm_w = vector(n("ffn_norm.weight")),
                              .gate_w = bind(n("ffn_gate.weight")),
                              .up_w = bind(n("ffn_up.weight")),
                              .down_w = bind(n("ffn_down.weight"))});
    }
    rt->norm_w = vector("inlocal.norm.weight");
    rt->group_proj = bind("speech_group_proj.weight");
    // Without device residency this list stays empty, and the planner takes an empty list as the
    // sign that code input must be refused.
    if (device_resident) {
        for (std::uint64_t c = 0; c < config.channels; ++c) rt->device_tables.push_back(bind(mimo_stack_tensor_name("speech_embd", c, "weight")));
    }
    for (const auto& [tensor, name] : pending) {
        // Every queued tensor is a vector of the embedding width, so one shape serves norms and
        // biases alike.
        const std::uint64_t dims[] = {d};
        auto values = run.value([&] { return read_gguf_tensor_values(*reader, name, dims); }, [&](const auto& e) { return LE{LE::TensorRead{name, e.to_string()}}; });
        // `*values` is dereferenced inside the step, not before it, because there is nothing to
        // dereference when the read has failed.
        run.then([&] { return upload_static_f32(*rt->arena, tensor, *values, "mimo_inlocal_upload"); },
                 [](const auto& e) { return local_construction("mimo_inlocal_upload", e); });
    }
    return std::move(run).result([&] { return std::move(rt); });
}

namespace {

// The group count, the rotary table and the positions within a group, or the first refusal of the
// input's shape.
struct InputLocalPlan {
    // `concat` is the width of one flattened group, group_size * D.
    std::uint64_t groups, concat;
    RopeParams rope;
    std::vector<std::int32_t> positions;
};

// The caller passes exactly one of `sums` and `codes` as non-null, and the checks for the other
// route then do not apply. The order of the checks matters, since the first refusal is the one
// reported.
std::expected<InputLocalPlan, LE> plan_input_local(const MimoInputLocalRuntime& rt, const std::span<const float>* sums, const MimoRvqCodes* codes,
                                                   std::uint64_t frames, std::uint64_t decoder_width) {
    const MimoInputLocalConfig& c = rt.config;
    FirstFailure<LE> run;
    // Partial groups are refused, not padded: with group_size 4, 12 frames make 3 groups and 10
    // frames fail.
    run.refuse_if(frames % c.group_size != 0, [&] { return LE{LE::RvqGrouping{frames, c.group_size}}; });
    const std::uint64_t groups = frames / c.group_size, d = c.embedding_length;
    std::uint64_t values = 0, count = 0, concat = 0;
    // `values` is the length the host sums must have and `concat` the flattened width; `count`,
    // the output size, is computed only to test for overflow. The chain stops at the first
    // overflow and leaves later products at 0, which is harmless because the plan is then refused.
    const bool overflowed =
        __builtin_mul_overflow(frames, d, &values) || __builtin_mul_overflow(groups, decoder_width, &count) || __builtin_mul_overflow(c.group_size, d, &concat);
    run.refuse_if(overflowed, [] { return LE{LE::Overflow{}}; });
    const auto rope = run.value([&] { return nn::llm_rope_params(c.head_dim, c.group_size, c.rope_freq_base); },
                                [](const auto& e) { return local_construction("inlocal_rope_params", e); });
    run.refuse_if(sums && sums->size() != values,
                  [&] { return local_execution(fmt::format("summed_embeddings len {} != frame_count {} * d_model {}", sums->size(), frames, d)); });
    // Checked before the layout so that a runtime built for the host gets this message and not a
    // channel mismatch.
    run.refuse_if(codes && rt.device_tables.empty(), [] { return local_execution("device RVQ codes require device speech-embedding handles"); });
    // The graph indexes `device_tables` by channel and slices the codes by frame count, so both
    // have to agree with the codes before it is built.
    run.refuse_if(codes && (codes->frames != frames || codes->channels != rt.device_tables.size() || codes->channels != c.channels), [&] {
        return local_execution(fmt::format("device RVQ layout frames={} channels={} does not match frames={} channels={}", codes->frames, codes->channels, frames, c.channels));
    });
    if (!run) return std::move(run).failure();
    // Positions restart in each group, so one list of 0 to group_size - 1 serves them all; for a
    // group of 4 it is 0, 1, 2, 3.
    std::vector<std::int32_t> pos(c.group_size);
    std::iota(pos.begin(), pos.end(), 0);
    return InputLocalPlan{groups, concat, *rope, std::move(pos)};
}

}  // namespace

// `decoder_width` enters only the overflow check; the width of the returned rows comes from the
// shape of `group_proj`.
std::expected<std::vector<float>, LE> run_mimo_input_local(MimoInputLocalRuntime& rt, const MimoInputLocalInput& input, std::uint64_t frames,
                                                          std::uint64_t decoder_width) {
    const MimoInputLocalConfig& c = rt.config;
    const auto* sums = std::get_if<std::span<const float>>(&input);
    // The variant has two alternatives, so when it holds no span it holds the code pointer.
    const MimoRvqCodes* codes = sums ? nullptr : std::get<const MimoRvqCodes*>(input);
    auto planned = plan_input_local(rt, sums, codes, frames, decoder_width);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const std::uint64_t groups = planned->groups, d = c.embedding_length;
    auto computed = nn::compute_graph_once(*rt.runner, [&](GraphBuilder& b) {
        // Allocated before the uploads, so an allocation failure is not reported as a failed upload.
        nn::GraphOnce io{.result_label = "inlocal_output", .prepare_label = "inlocal_prepare_outputs"};
        ggml_tensor* x = nullptr;
        if (sums) {
            // Width first and frames second matches the frame-major layout of the host sums, so
            // they upload without a transpose.
            x = nn::declare_input(b, GGML_TYPE_F32, {d, frames}, "inlocal_input", "inlocal_input", "inlocal_input_set");
            io.uploads.push_back({x, *sums, "inlocal_input", "inlocal_input_upload"});
        } else {
            // All channels go up as one flat tensor in their channel-major order and are split by
            // views below.
            ggml_tensor* ids =
                nn::declare_input(b, GGML_TYPE_I32, {frames * codes->channels}, "inlocal_rvq_codes", "inlocal_rvq_codes", "inlocal_rvq_codes_set");
            io.index_uploads.push_back({ids, codes->values, "inlocal_rvq_codes", "inlocal_rvq_codes_upload"});
            for (std::uint64_t ch = 0; ch < codes->channels; ++ch) {
                // The offset is in bytes: with 12 frames, channel 2 starts at 2 * 12 * 4 = 96.
                ggml_tensor* view = b.view_1d(ids, frames, ch * frames * sizeof(std::int32_t), "inlocal_channel_codes");
                // Every code is used as a row index here, with no skipping as in the host sum, so
                // a code at the zero index adds the table's last row.
                ggml_tensor* rows = b.get_rows(rt.device_tables[ch], view, "inlocal_speech_embedding_lookup");
                // The first channel starts the sum. The plan has refused empty tables and matched
                // the channel count to them, so `x` is set when the loop ends.
                x = x ? b.add(x, rows, "inlocal_speech_embedding_sum") : rows;
            }
        }
        ggml_tensor* positions = nn::declare_input(b, GGML_TYPE_I32, {c.group_size}, "inlocal_positions", "inlocal_positions", "inlocal_positions_set");
        io.index_uploads.push_back({positions, planned->positions, "inlocal_positions", "inlocal_positions_upload"});
        // Blocks run in pack order, each fed by the one before, and share one positions tensor and
        // one set of rotary parameters.
        for (const MimoInputLocalLayer& l : rt.layers) x = input_local_layer(b, x, l, positions, planned->rope, c, groups);
        ggml_tensor* normed = nn::rms_norm(b, x, kRmsEpsilon, rt.norm_w, {"inlocal_final_norm", "inlocal_final_norm_scale", nullptr});
        // Frames of a group lie next to each other, so a reshape is enough to concatenate them:
        // with D = 8, group_size 4 and 12 frames, [8, 12] becomes [32, 3]. The projection then
        // gives one row per group.
        io.outputs = {b.mul_mat(rt.group_proj, b.reshape_2d(normed, planned->concat, groups, "inlocal_flatten"), "inlocal_group_proj")};
        return io;
    });
    if (!computed) return std::unexpected(mimo_graph_failure<LE>(computed.error()));
    return computed->next();
}

}  // namespace vestral::models::mimo_asr
