#include "models/moonshine/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "common/expected_chain.h"
#include "decoding/graph_input_indices.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/device_top1.h"
#include "ggml_runtime/graph_compute.h"
#include "models/moonshine/blocks.h"
#include "nn/decoder.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "nn/masks.h"
#include "nn/one_token_step.h"
#include "nn/prefix_step.h"

namespace vestral::models::moonshine {

using namespace ggml_runtime;

namespace {

using S = MoonshineGraphError::Stage;
using DE = MoonshineGraphError;

DE constructed(const LabelledGraphError& e) { return DE::construction(S::Decoder, e.label, e.error); }
std::unexpected<DE> decoder_construction(const LabelledGraphError& e) { return std::unexpected(constructed(e)); }
std::unexpected<DE> decoder_refusal(std::string m) { return std::unexpected(DE::invalid(S::Decoder, std::move(m))); }
DE decoder_execution(const auto& e) { return DE::execution(S::Decoder, e.to_string()); }

// The graph's labels around the layers: the embedding, the output norm, the last-token row and the head.
struct DecoderLabels {
    const char* emb;
    SelfAttentionLabels self;
    const char* out_norm;
    nn::LastTokenLabels last;
    const char* logits;
};

constexpr DecoderLabels kDecodeLabels{"ggml_get_rows(emb)",
                                      {"dec_attn_norm", "dec_q", "dec_k", "dec_v", "dec_qkv_order", "dec_q_rope", "dec_k_rope", "dec_q_attn", "dec_k_attn", "dec_v_attn",
                                       "ggml_set_rows(dec_self_k_cache)", "ggml_set_rows(dec_self_v_cache)", "dec_self_k_view", "dec_self_v_view",
                                       "dec_self_o", "dec_self_residual", false},
                                      "dec_out_norm",
                                      {"ggml_view_2d(last_token)", "ggml_cont(last_token)"},
                                      "ggml_mul_mat(logits)"};
// The kept step graph's: its one token per sequence needs the same last-token view.
constexpr DecoderLabels kReuseDecoderLabels{"ggml_get_rows(reuse_emb)", kDecodeLabels.self, kDecodeLabels.out_norm, kDecodeLabels.last,
                                            "ggml_mul_mat(reuse_logits)"};
constexpr DecoderLabels kPrefillLabels{"ggml_get_rows(prefill_emb)",
                                       {"prefill_dec_attn_norm", "prefill_dec_q", "prefill_dec_k", "prefill_dec_v", "prefill_dec_qkv_order",
                                        "prefill_dec_q_rope", "prefill_dec_k_rope", nullptr, nullptr, "prefill_dec_v_attn", "ggml_set_rows(prefill_dec_self_k_cache)",
                                        "ggml_set_rows(prefill_dec_self_v_cache)", "prefill_dec_self_k_view", "prefill_dec_self_v_view",
                                        "prefill_dec_self_o", "prefill_dec_self_residual", true},
                                       "prefill_dec_out_norm",
                                       {"ggml_view_2d(batched_last_token)", "ggml_cont(batched_last_token)"},
                                       "ggml_mul_mat(prefill_logits)"};

// The inputs and outputs of the whole-sequence step and the batched prefill; the cross writes' inputs.
constexpr nn::PrefixStepLabels kSequenceStep{{"moonshine_dec_tokens", "moonshine_dec_tokens", "moonshine_dec_tokens", "ggml_set_i32_slice(tokens)"},
                                            {"moonshine_dec_positions", "moonshine_dec_positions", "moonshine_dec_positions", "ggml_set_i32_slice(positions)"},
                                            {"dec_self_mask", "dec_self_mask", "dec_self_mask", "ggml_set_f16_bits_slice(self_mask)"},
                                            "dec_self_mask",
                                            {"ggml_argmax(top1)", "ggml_set_output(logits)", "ggml_prepare_outputs(logits)"}};
constexpr nn::GraphInputNames kPrefillToken{"moonshine_prefill_token", "ggml_new_tensor_1d(prefill_token)", "ggml_set_input(prefill_token)",
                                            "ggml_set_i32_slice(prefill_token)"};
constexpr nn::GraphInputNames kPrefillPosition{"moonshine_prefill_position", "ggml_new_tensor_1d(prefill_position)", "ggml_set_input(prefill_position)",
                                               "ggml_set_i32_slice(prefill_position)"};
constexpr nn::GraphInputNames kPrefillRow{"moonshine_prefill_row", "ggml_new_tensor_4d(prefill_row)", "ggml_set_input(prefill_row)",
                                          "ggml_set_i32_slice(prefill_row)"};
constexpr nn::GraphInputNames kPrefillMask{"moonshine_prefill_self_mask", "ggml_new_tensor_4d(prefill_mask)", "ggml_set_input(prefill_mask)",
                                           "ggml_set_f16_bits_slice(prefill_mask)"};
constexpr nn::GraphOutputLabels kPrefillOutputs{"ggml_set_output(prefill_logits)", "ggml_prepare_outputs(prefill_logits)"};
constexpr nn::GraphInputNames kEncoderRows{"moonshine_enc_rows", "ggml_new_tensor_2d(enc_rows)", "ggml_set_input(enc_rows)", "ggml_set_f32_slice(enc_rows)"};

// A cross cache's keys or values by head, read in place: [hd, frames, H(, S)]. A slot packs its
// sequence's heads at the current frame count, so a step reads each head as one stream.
ggml_tensor* cross_heads_view(GraphBuilder& b, ggml_tensor* plane, const MoonshineRuntime& rt, std::uint64_t n_seq, std::uint64_t offset, const char* label) {
    const std::uint64_t hd = rt.geometry.head_dim, heads = rt.geometry.n_heads, frames = rt.cross_frames, e = ggml_element_size(plane);
    if (n_seq == 1) return b.view_3d(plane, hd, frames, heads, hd * e, hd * frames * e, offset * e, label);
    return b.view_4d(plane, hd, frames, heads, n_seq, hd * e, hd * frames * e, rt.geometry.d_model * rt.cross_resident * e, offset * e, label);
}

// The fused up projection's first half of each row is the value, the second the gate: value · SiLU(gate).

// One layer over the state: self-attention (through the planes on the cache route), cross-attention
// over the encoder rows, the gated feed-forward. The row input is set on the cache route.
ggml_tensor* decoder_layer(GraphBuilder& b, const MoonshineRuntime& rt, std::size_t index, ggml_tensor* x, const nn::OneTokenStepInputs& in,
                           const StepShape& s, const SelfAttentionLabels& n) {
    const MoonshineGeometry& geo = rt.geometry;
    const MoonshineDecoderLayer& l = rt.decoder[index];
    const std::uint64_t d = geo.d_model, hd = geo.head_dim, columns = s.tokens * s.n_seq;
    std::optional<SelfCache> cache;
    if (s.incremental) cache = SelfCache{rt.self_kv->layers[index].key, rt.self_kv->layers[index].value, in.row, rt.self_resident};
    ggml_tensor* x1 = self_attention_block(b, geo, {l.attn_norm, l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.lora}, x, in.position, in.mask, s, cache, n);

    ggml_tensor* c = weighted_layer_norm(b, x1, l.cross_norm, "dec_cross_norm");
    ggml_tensor* cqh = split_heads(b, nn::project(b, l.cross_q, c, l.lora[4], false, "dec_cross_q"), hd, geo.n_heads, s.tokens, s.n_seq,
                                    projection_heads(s.tokens), "dec_cross_q_attn");
    ggml_tensor* ck = cross_heads_view(b, rt.cross[index].key, rt, s.n_seq, 0, "dec_cross_k_view");
    ggml_tensor* cv = cross_heads_view(b, rt.cross[index].value, rt, s.n_seq, 0, "dec_cross_v_view");
    ggml_tensor* ca = moonshine_attention(b, cqh, ck, cv, nullptr, hd, d, columns);
    ggml_tensor* x2 = b.add(x1, nn::project(b, l.cross_o, ca, l.lora[7], false, "dec_cross_o"), "dec_cross_residual");

    ggml_tensor* fh = weighted_layer_norm(b, x2, l.ffn_norm, "dec_ffn_norm");
    ggml_tensor* up = nn::linear(b, fh, {l.ffn_up, l.ffn_up_b, false, "dec_ffn_up", "dec_ffn_up_bias", l.lora[8]});
    // Each row's first half times the SiLU of its second.
    ggml_tensor* hidden = b.glu(up, GGML_GLU_OP_SWIGLU, true, "ggml_swiglu(ffn_swiglu)");
    return b.add(x2, nn::linear(b, hidden, {l.ffn_down, l.ffn_down_b, false, "dec_ffn_down", "dec_ffn_down_bias", l.lora[9]}), "dec_ffn_residual");
}

// The layers over `tokens × n_seq` columns (sequence-major) at their positions; the logits [V, ·] of each
// sequence's last token.
ggml_tensor* decoder_logits(GraphBuilder& b, const MoonshineRuntime& rt, const StepShape& s, const nn::OneTokenStepInputs& in, const DecoderLabels& n) {
    ggml_tensor* state = b.get_rows(rt.dec_emb, in.token, n.emb);
    for (std::size_t i = 0; i < rt.decoder.size(); ++i) state = decoder_layer(b, rt, i, state, in, s, n.self);
    ggml_tensor* h = weighted_layer_norm(b, state, rt.dec_out_norm, n.out_norm);
    return b.mul_mat(rt.dec_emb, nn::last_token_rows(b, h, rt.geometry.d_model, s.tokens, s.n_seq, n.last), n.logits);
}

DE step_failure(const nn::OneTokenStepFailure& f) {
    if (f.kind == nn::OneTokenStepFailure::Kind::Upload) return constructed(f.error);
    return decoder_execution(f.error.error);
}

DE step_failure(const nn::PrefixStepFailure& f) { return f.step ? constructed(*f.step) : DE::execution(S::Decoder, f.message); }

MoonshineDecodeStepResult step_result(DeviceTop1Readback read) { return {std::move(read.logits), read.top1}; }

// One sequence's row is created as one index and its mask 3-d; several sequences' 4-d.
constexpr nn::OneTokenGraphLabels kReuseLabels{
    "moonshine_reuse_session",
    {"moonshine_reuse_token", "ggml_new_tensor_1d(reuse_token)", "ggml_set_input(reuse_token)", {"moonshine_reuse_token", "ggml_set_i32_slice(reuse_token)"}},
    {"moonshine_reuse_row", "ggml_new_tensor_1d(reuse_row)", "ggml_set_input(reuse_row)", {"moonshine_reuse_row", "ggml_set_i32_slice(reuse_row)"}},
    {"moonshine_reuse_position", "ggml_new_tensor_1d(reuse_position)", "ggml_set_input(reuse_position)",
     {"moonshine_reuse_position", "ggml_set_i32_slice(reuse_position)"}},
    {"moonshine_reuse_self_mask", "ggml_new_tensor_3d(reuse_mask)", "ggml_set_input(reuse_mask)",
     {"moonshine_reuse_self_mask", "ggml_set_f16_bits_slice(reuse_mask)"}},
    "ggml_argmax(reuse_top1)",
    "ggml_set_output(reuse_logits)",
    "ggml_prepare_outputs(reuse_logits)"};
constexpr nn::OneTokenGraphLabels kBatchReuseLabels = [] {
    nn::OneTokenGraphLabels l = kReuseLabels;
    l.row.create = "ggml_new_tensor_4d(reuse_row)";
    l.mask.create = "ggml_new_tensor_4d(reuse_mask)";
    return l;
}();

// A single step's uploads go by the graph's names; a batched step's by names of their own.
constexpr nn::OneTokenUploadLabels kStepUploads = nn::one_token_upload_labels(kReuseLabels, "moonshine_reuse_self_mask");
constexpr nn::OneTokenUploadLabels kBatchStepUploads{{"moonshine_reuse_batch_token", "ggml_set_i32_slice(reuse_batch_token)"},
                                                     {"moonshine_reuse_batch_row", "ggml_set_i32_slice(reuse_batch_row)"},
                                                     {"moonshine_reuse_batch_position", "ggml_set_i32_slice(reuse_batch_position)"},
                                                     {"moonshine_reuse_batch_self_mask", "ggml_set_f16_bits_slice(reuse_batch_mask)"},
                                                     "moonshine_reuse_batch_self_mask"};

std::expected<void, DE> ensure_self_kv(MoonshineRuntime& rt) {
    if (rt.self_kv) return {};
    auto cache = nn::build_resident_kv_cache(*rt.runner, rt.decoder.size(), rt.geometry.head_dim, rt.self_resident, rt.geometry.n_heads, rt.n_seq,
                                             "moonshine_decoder_resident_kv", KvElementType::F16, KvElementType::F16);
    if (!cache) return decoder_construction({"moonshine_resident_self_kv", cache.error()});
    rt.self_kv.emplace(std::move(*cache));
    return {};
}

// One token per sequence on the graph built once for the runtime's rows, cross caches and whole
// self-attention span (the planes made first); each sequence's first `visible` positions are masked in.
// The row count picks the graph's labels and the uploads'.
std::expected<MoonshineDecodeStepResult, DE> run_reusable_step(MoonshineRuntime& rt, std::span<const std::uint32_t> tokens,
                                                               std::span<const std::int32_t> positions, std::span<const std::uint64_t> visible, bool top1) {
    // The graph gathers each id's row of the token table with 32-bit indices.
    auto ids = decoding::token_rows_i32(tokens, rt.geometry.vocab_size);
    if (!ids) return decoder_refusal(std::move(ids.error()));
    if (auto ok = ensure_self_kv(rt); !ok) return std::unexpected(std::move(ok.error()));
    if (rt.cross.empty()) return decoder_refusal("moonshine decoder cross cache is not populated");
    const nn::OneTokenStepShape shape{.n_seq = rt.n_seq, .positions = rt.self_logical, .top1 = top1, .cross = rt.cross_generation};
    auto ready = nn::keep_one_token_step<DE>(rt.reusable_step, false, *rt.runner, shape, rt.n_seq > 1 ? kBatchReuseLabels : kReuseLabels, constructed,
                                             [&](GraphBuilder& b, const nn::OneTokenStepInputs& in) -> std::expected<ggml_tensor*, DE> {
                                                 return decoder_logits(b, rt, {1, rt.n_seq, rt.self_logical, true}, in, kReuseDecoderLabels);
                                             });
    if (!ready) return std::unexpected(std::move(ready.error()));
    auto read = nn::run_one_token_step(*rt.reusable_step, *ids, positions, visible, rt.geometry.vocab_size, rt.n_seq > 1 ? kBatchStepUploads : kStepUploads);
    if (!read) return std::unexpected(step_failure(read.error()));
    return step_result(std::move(*read));
}


}  // namespace

void set_moonshine_decode_rows(MoonshineRuntime& rt, std::uint64_t n_seq) {
    if (rt.n_seq == n_seq) return;
    rt.n_seq = n_seq;
    rt.reusable_step.reset();
    rt.self_kv.reset();
    rt.cross.clear();
}

namespace {

std::expected<void, DE> check_cross_rows(const MoonshineRuntime& rt, const MoonshineEncoderOutput& r, std::uint64_t frames) {
    const std::uint64_t d = rt.geometry.d_model;
    if (r.d_model != d || r.frame_count == 0) return decoder_refusal(fmt::format("moonshine cross-cache rows must be d_model={} wide and non-empty", d));
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(r.frame_count, d, &values)) return std::unexpected(DE::overflow(S::Decoder));
    if (r.rows.size() != values) return decoder_refusal(fmt::format("encoder rows length mismatch: got {}, expected {}", r.rows.size(), values));
    if (r.frame_count != frames) return decoder_refusal(fmt::format("moonshine batched cross-cache rows must share one frame count, got {} and {}", frames, r.frame_count));
    return {};
}

constexpr nn::ResidentCrossLabels kCrossCacheLabels{"moonshine_cross_cache", {"moonshine_cross_k", "moonshine_cross_k"},
                                                    {"moonshine_cross_v", "moonshine_cross_v"}, "moonshine_cross_cache"};

// Fresh caches for every sequence, of the resident frames or of `frames` when more; graphs over
// the old ones are dropped.
std::expected<void, DE> allocate_cross_caches(MoonshineRuntime& rt, std::uint64_t frames) {
    const std::uint64_t resident = std::max(frames, rt.cross_resident);
    rt.reusable_step.reset();
    ++rt.cross_generation;
    auto replaced = rt.cross.replace(*rt.runner, rt.decoder.size(), rt.geometry.d_model, resident, rt.n_seq, kCrossCacheLabels);
    if (!replaced) return decoder_construction(replaced.error());
    rt.cross_frames = frames;
    rt.cross_resident = resident;
    return {};
}

// One projection of the encoder rows [d, frames] into a cross cache's slot, head by head as the
// steps read it ([head_dim, frames, heads] packed), in one strided copy that is a root of the graph.
struct CrossWriteLabels {
    const char *project, *slot, *copy, *root;
};
constexpr CrossWriteLabels kCrossKeyWrite{"ggml_mul_mat(cross_k)", "moonshine_cross_k_slot", "ggml_cpy(cross_k_cache)", "side_effect(cross_k)"};
constexpr CrossWriteLabels kCrossValueWrite{"ggml_mul_mat(cross_v)", "moonshine_cross_v_slot", "ggml_cpy(cross_v_cache)", "side_effect(cross_v)"};

ggml_tensor* write_cross_slot(GraphBuilder& b, const MoonshineRuntime& rt, ggml_tensor* rows, ggml_tensor* weight, const nn::LoraPair& lora,
                              ggml_tensor* cache, std::uint64_t slot, const CrossWriteLabels& l) {
    const std::uint64_t d = rt.geometry.d_model, hd = rt.geometry.head_dim, heads = rt.geometry.n_heads, frames = rt.cross_frames;
    ggml_tensor* projected = nn::project(b, weight, rows, lora, false, l.project);
    ggml_tensor* dst = cross_heads_view(b, cache, rt, 1, slot * d * rt.cross_resident, l.slot);
    nn::write_cross_heads(b, projected, dst, hd, heads, frames, {"ggml_reshape_3d(cross_heads)", "ggml_permute(cross_heads)", l.copy, l.root});
    return projected;
}

// One sequence's cross keys and values, one graph per layer so that a graph holds one layer's
// nodes whatever the depth; the caches are written in place and graphs over them stay valid.
std::expected<void, DE> write_cross_slot_layers(MoonshineRuntime& rt, std::uint64_t slot, const MoonshineEncoderOutput& rows) {
    const nn::GraphInput input{{rt.geometry.d_model, rt.cross_frames}, kEncoderRows, rows.rows};
    for (std::size_t i = 0; i < rt.decoder.size(); ++i) {
        const MoonshineDecoderLayer& l = rt.decoder[i];
        // The output only closes the graph; the caches are what it writes.
        auto done = nn::compute_graph_on_inputs(*rt.runner, {"ggml_set_output(cross)", nullptr}, {&input, 1}, [&](GraphBuilder& b, auto in) {
            write_cross_slot(b, rt, in[0], l.cross_k, l.lora[5], rt.cross[i].key, slot, kCrossKeyWrite);
            return std::vector{write_cross_slot(b, rt, in[0], l.cross_v, l.lora[6], rt.cross[i].value, slot, kCrossValueWrite)};
        });
        if (!done) return std::unexpected(moonshine_graph_failure(S::Decoder, done.error()));
    }
    return {};
}

}  // namespace

std::expected<void, MoonshineGraphError> populate_moonshine_cross_rows(MoonshineRuntime& rt, std::span<const MoonshineEncoderOutput* const> rows) {
    if (rows.size() != rt.n_seq) return decoder_refusal(fmt::format("moonshine cross cache needs {} encoder outputs, got {}", rt.n_seq, rows.size()));
    const std::uint64_t frames = rows.front()->frame_count;
    for (const MoonshineEncoderOutput* r : rows) {
        if (auto ok = check_cross_rows(rt, *r, frames); !ok) return ok;
    }
    // Caches that hold the frames are written in place; graphs over them see the new frame count.
    if (rt.cross.empty() || frames > rt.cross_resident) {
        if (auto ok = allocate_cross_caches(rt, frames); !ok) return ok;
    } else if (frames != rt.cross_frames) {
        rt.cross_frames = frames;
        ++rt.cross_generation;
    }
    for (std::uint64_t slot = 0; slot < rows.size(); ++slot) {
        if (auto ok = write_cross_slot_layers(rt, slot, *rows[slot]); !ok) return ok;
    }
    return {};
}

std::expected<void, MoonshineGraphError> populate_moonshine_cross_row(MoonshineRuntime& rt, std::uint64_t row, const MoonshineEncoderOutput& rows) {
    if (row >= rt.n_seq) return decoder_refusal(fmt::format("moonshine cross-cache slot {} exceeds n_seq {}", row, rt.n_seq));
    if (auto ok = check_cross_rows(rt, rows, rows.frame_count); !ok) return ok;
    if (rt.cross.empty() || rt.cross_frames != rows.frame_count) {
        if (auto ok = allocate_cross_caches(rt, rows.frame_count); !ok) return ok;
    }
    return write_cross_slot_layers(rt, row, rows);
}

std::expected<void, MoonshineGraphError> populate_moonshine_cross_cache(MoonshineRuntime& rt, const MoonshineEncoderOutput& rows) {
    set_moonshine_decode_rows(rt, 1);
    const MoonshineEncoderOutput* one[] = {&rows};
    return populate_moonshine_cross_rows(rt, one);
}

namespace {

std::expected<std::vector<float>, DE> logits_of(std::expected<MoonshineDecodeStepResult, DE> r) {
    return transform_value(std::move(r), [](MoonshineDecodeStepResult step) { return std::move(step.logits); });
}

std::expected<MoonshineDecodeStepResult, DE> incremental_step(MoonshineRuntime& rt, std::uint32_t token, std::uint64_t position, bool top1) {
    if (rt.n_seq != 1) return decoder_refusal("single moonshine decode step requires n_seq=1");
    if (position >= rt.self_logical) return decoder_refusal(fmt::format("decoder position {} exceeds max context {}", position, rt.self_logical));
    auto row = decoding::decoder_positions_i32({&position, 1});
    if (!row) return decoder_refusal(std::move(row.error()));
    // The token sees every position up to its own.
    const std::uint64_t visible = position + 1;
    return run_reusable_step(rt, {&token, 1}, *row, {&visible, 1}, top1);
}

// A row's ids at positions 0..n−1 and, for more than one, its causal mask.
struct SequenceInputs {
    std::vector<std::int32_t> ids, positions;
    nn::SharedMask mask;
};

std::expected<SequenceInputs, DE> sequence_inputs(std::span<const std::uint32_t> tokens, std::uint64_t vocab_size) {
    auto ids = decoding::token_rows_i32(tokens, vocab_size);
    if (!ids) return decoder_refusal(std::move(ids.error()));
    SequenceInputs in{std::move(*ids), std::vector<std::int32_t>(tokens.size()), nullptr};
    std::iota(in.positions.begin(), in.positions.end(), 0);
    if (tokens.size() > 1) {
        auto causal = nn::build_causal_attention_mask(tokens.size(), "dec_self_mask");
        if (!causal) return decoder_construction(causal.error());
        in.mask = std::move(*causal);
    }
    return in;
}

// The whole sequence of one row, causal attention in the graph; `top1` ends the last logits in their
// argmax, so one id is read back instead of V floats.
std::expected<MoonshineDecodeStepResult, DE> sequence_step(MoonshineRuntime& rt, std::span<const std::uint32_t> tokens, bool top1) {
    if (tokens.empty()) return decoder_refusal("decoder token_count must be > 0");
    if (tokens.size() > rt.geometry.max_ctx - 1) return decoder_refusal(fmt::format("decoder token_count {} exceeds max context {}", tokens.size(), rt.geometry.max_ctx - 1));
    if (rt.n_seq != 1) return decoder_refusal("moonshine single-sequence decode requires n_seq=1");
    auto in = sequence_inputs(tokens, rt.geometry.vocab_size);
    if (!in) return std::unexpected(std::move(in.error()));
    if (rt.cross.empty()) return decoder_refusal("moonshine decoder cross cache is not populated");
    auto read = nn::run_prefix_step(*rt.runner, kSequenceStep, in->ids, in->positions, in->mask, top1, rt.geometry.vocab_size,
                                    [&](GraphBuilder& b, const nn::PrefixStepInputs& i) {
                                        return decoder_logits(b, rt, {tokens.size(), 1, 0, false}, {i.tokens, nullptr, i.positions, i.mask}, kDecodeLabels);
                                    });
    if (!read) return std::unexpected(step_failure(read.error()));
    return step_result(std::move(*read));
}

// The batched prefill's refusals, in their order; the columns of its rows' tokens.
std::expected<std::uint64_t, DE> check_prefill_request(const MoonshineRuntime& rt, std::uint64_t t) {
    if (rt.n_seq <= 1) return decoder_refusal("batched moonshine prefill requires n_seq > 1");
    if (t == 0) return decoder_refusal("batched moonshine prefill token_count must be > 0");
    if (t > rt.self_logical) return decoder_refusal(fmt::format("batched moonshine prefill token_count {} exceeds max context {}", t, rt.self_logical));
    if (rt.cross.empty()) return decoder_refusal("moonshine decoder cross cache is not populated");
    std::uint64_t columns = 0;
    if (__builtin_mul_overflow(t, rt.n_seq, &columns)) return std::unexpected(DE::overflow(S::Decoder));
    return columns;
}

struct PrefillValues {
    std::vector<std::int32_t> tokens, rows;
    std::vector<std::uint16_t> mask;
};

// Every row holds the same prompt at its positions 0..T−1, which are also its cache rows.
std::expected<PrefillValues, DE> prefill_values(std::span<const std::uint32_t> prompt, std::uint64_t n_seq, std::uint64_t columns,
                                                std::uint64_t vocab_size) {
    const std::uint64_t t = prompt.size();
    std::vector<std::uint32_t> tokens(columns);
    std::vector<std::uint64_t> rows(columns);
    for (std::uint64_t i = 0; i < columns; ++i) {
        tokens[i] = prompt[i % t];
        rows[i] = i % t;
    }
    auto ids = decoding::token_rows_i32(tokens, vocab_size);
    if (!ids) return decoder_refusal(std::move(ids.error()));
    auto rows_i32 = decoding::decoder_positions_i32(rows);
    if (!rows_i32) return decoder_refusal(std::move(rows_i32.error()));
    auto mask = nn::build_row_index_kv_attention_mask(t, t, n_seq, rows);
    if (!mask) return std::unexpected(DE::overflow(S::Decoder));
    return PrefillValues{std::move(*ids), std::move(*rows_i32), std::move(*mask)};
}

}  // namespace

std::expected<std::vector<float>, MoonshineGraphError> run_moonshine_batched_step(MoonshineRuntime& rt, std::span<const std::uint32_t> tokens,
                                                                                 std::span<const std::uint64_t> positions,
                                                                                 std::span<const std::uint64_t> totals) {
    // One row decodes by the single step, whose checks and uploads are its own.
    if (rt.n_seq <= 1) return decoder_refusal("batched moonshine decode step requires n_seq > 1");
    if (tokens.size() != rt.n_seq || positions.size() != rt.n_seq || totals.size() != rt.n_seq) {
        return decoder_refusal(fmt::format("batched moonshine decode inputs must have n_seq={} entries", rt.n_seq));
    }
    for (std::uint64_t p : positions) {
        if (p >= rt.self_logical) return decoder_refusal(fmt::format("batched moonshine decoder position exceeds max context {}", rt.self_logical));
    }
    for (std::uint64_t n : totals) {
        if (n == 0 || n > rt.self_logical) return decoder_refusal(fmt::format("batched moonshine total token count must be in 1..={}", rt.self_logical));
    }
    auto rows = decoding::decoder_positions_i32(positions);
    if (!rows) return decoder_refusal(std::move(rows.error()));
    return logits_of(run_reusable_step(rt, tokens, *rows, totals, false));
}

std::expected<std::vector<float>, MoonshineGraphError> run_moonshine_batched_prefill(MoonshineRuntime& rt, std::span<const std::uint32_t> prompt) {
    const std::uint64_t t = prompt.size(), n_seq = rt.n_seq;
    auto columns = check_prefill_request(rt, t);
    if (!columns) return std::unexpected(std::move(columns.error()));
    // The step graph goes with its runner buffer; the next batched step builds it again.
    rt.reusable_step.reset();
    if (auto ok = ensure_self_kv(rt); !ok) return std::unexpected(std::move(ok.error()));
    auto values = prefill_values(prompt, n_seq, *columns, rt.geometry.vocab_size);
    if (!values) return std::unexpected(std::move(values.error()));
    // The prompt of every row in one graph over the planes: each row's tokens go to rows 0..T−1 of
    // its own plane slice, under a causal mask of T keys per sequence.
    const nn::GraphInput inputs[] = {{{*columns}, kPrefillToken, values->tokens},
                                     {{*columns}, kPrefillPosition, values->rows},
                                     {{t, 1, n_seq, 1}, kPrefillRow, values->rows},
                                     {{t, t, 1, n_seq}, kPrefillMask, values->mask}};
    auto read = nn::compute_graph_on_inputs(*rt.runner, kPrefillOutputs, inputs, [&](GraphBuilder& b, auto in) {
        return std::vector{decoder_logits(b, rt, {t, n_seq, t, true}, {in[0], in[2], in[1], in[3]}, kPrefillLabels)};
    });
    if (!read) return std::unexpected(moonshine_graph_failure(S::Decoder, read.error()));
    return read->next();
}

std::expected<std::vector<float>, MoonshineGraphError> run_moonshine_incremental_step(MoonshineRuntime& rt, std::uint32_t token, std::uint64_t position) {
    return logits_of(incremental_step(rt, token, position, false));
}

std::expected<void, MoonshineGraphError> release_moonshine_request_residency(MoonshineRuntime& rt) {
    rt.reusable_step.reset();
    auto released = release_runner_scheduler(*rt.runner);
    if (!released) return decoder_construction({"release_request_compute_residency", released.error()});
    return {};
}

std::expected<MoonshineDecodeStepResult, MoonshineGraphError> moonshine_decode_step(MoonshineRuntime& rt, std::span<const std::uint32_t> prompt,
                                                                                  std::span<const std::uint32_t> generated) {
    if (prompt.size() == 1) return incremental_step(rt, generated.empty() ? prompt[0] : generated.back(), generated.size(), rt.device_top1);
    std::vector<std::uint32_t> all(prompt.begin(), prompt.end());
    all.insert(all.end(), generated.begin(), generated.end());
    return sequence_step(rt, all, rt.device_top1);
}

}  // namespace vestral::models::moonshine
