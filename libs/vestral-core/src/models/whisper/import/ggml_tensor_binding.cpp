/*
 * Matches the tensors of a GGUF index to the fixed slots of a Whisper model and builds the encoder
 * and decoder bindings from them. bind_whisper_gguf_tensors checks the dimensions, expands them
 * into one spec per slot, resolves each spec by trying its aliases in order, and stores the hit
 * under its kind and layer. The assemble functions then pull slots out by key and check what a
 * single-tensor rule cannot, such as matching feed-forward widths. The numeric kinds join
 * everything: row tables, member tables and keys rely on the same numbering.
 */
#include "models/whisper/import/ggml_tensor_binding.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/first_failure.h"

namespace vestral::models::whisper {

namespace {

using Dims = std::vector<std::uint64_t>;
using Rule = WhisperShapeRule::Kind;
using ggml_runtime::format_dims;

// Per-layer rows: slot suffix, "model." scheme suffix, "blocks" scheme suffix, rule letter
// (v vector, m square matrix, w matrix with the state width, o vector or matrix).
struct LayerRow {
    // `slot` is the name used in keys and messages, while `hf` and `blocks` are suffixes looked up
    // in the index. They can differ: slot cross_attn.q_proj.weight is encoder_attn.q_proj.weight
    // under the first scheme.
    std::string_view slot, hf, blocks;
    char rule;
};

// A row's position is its kind minus 24 and also its index in kDecoderMembers. Moving or inserting
// a row means changing that table, the 9 to 17 range cut out for the encoder, and the kinds of the
// global rows that follow. The key projections have no bias row.
constexpr std::array<LayerRow, 24> kDecoderRows{{
    {"self_attn_layer_norm.weight", "self_attn_layer_norm.weight", "attn_ln.weight", 'v'},
    {"self_attn_layer_norm.bias", "self_attn_layer_norm.bias", "attn_ln.bias", 'v'},
    {"self_attn.q_proj.weight", "self_attn.q_proj.weight", "attn.query.weight", 'm'},
    {"self_attn.q_proj.bias", "self_attn.q_proj.bias", "attn.query.bias", 'v'},
    {"self_attn.k_proj.weight", "self_attn.k_proj.weight", "attn.key.weight", 'm'},
    {"self_attn.v_proj.weight", "self_attn.v_proj.weight", "attn.value.weight", 'm'},
    {"self_attn.v_proj.bias", "self_attn.v_proj.bias", "attn.value.bias", 'v'},
    {"self_attn.out_proj.weight", "self_attn.out_proj.weight", "attn.out.weight", 'm'},
    {"self_attn.out_proj.bias", "self_attn.out_proj.bias", "attn.out.bias", 'v'},
    {"encoder_attn_layer_norm.weight", "encoder_attn_layer_norm.weight", "cross_attn_ln.weight", 'v'},
    {"encoder_attn_layer_norm.bias", "encoder_attn_layer_norm.bias", "cross_attn_ln.bias", 'v'},
    {"cross_attn.q_proj.weight", "encoder_attn.q_proj.weight", "cross_attn.query.weight", 'm'},
    {"cross_attn.q_proj.bias", "encoder_attn.q_proj.bias", "cross_attn.query.bias", 'v'},
    {"cross_attn.k_proj.weight", "encoder_attn.k_proj.weight", "cross_attn.key.weight", 'm'},
    {"cross_attn.v_proj.weight", "encoder_attn.v_proj.weight", "cross_attn.value.weight", 'm'},
    {"cross_attn.v_proj.bias", "encoder_attn.v_proj.bias", "cross_attn.value.bias", 'v'},
    {"cross_attn.out_proj.weight", "encoder_attn.out_proj.weight", "cross_attn.out.weight", 'm'},
    {"cross_attn.out_proj.bias", "encoder_attn.out_proj.bias", "cross_attn.out.bias", 'v'},
    {"final_layer_norm.weight", "final_layer_norm.weight", "mlp_ln.weight", 'v'},
    {"final_layer_norm.bias", "final_layer_norm.bias", "mlp_ln.bias", 'v'},
    {"fc1.weight", "fc1.weight", "mlp.0.weight", 'w'},
    {"fc1.bias", "fc1.bias", "mlp.0.bias", 'o'},
    {"fc2.weight", "fc2.weight", "mlp.2.weight", 'w'},
    {"fc2.bias", "fc2.bias", "mlp.2.bias", 'v'},
}};

// An encoder layer is a decoder layer without its cross-attention rows (9 to 17).
constexpr std::array<LayerRow, 15> kEncoderRows = [] {
    std::array<LayerRow, 15> rows{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < kDecoderRows.size(); ++k) {
        // Rows 0 to 8 keep their positions and rows 18 to 23 move down to 9 to 14, which fills all
        // 15 places. kEncoderMembers follows this shortened order.
        if (k < 9 || k > 17) rows[n++] = kDecoderRows[k];
    }
    return rows;
}();

// Kinds are laid out without gaps: 0 to 4 encoder globals, 5 to 19 encoder layer rows, 20 to 23
// globals, 24 to 47 decoder layer rows, 48 to 50 decoder globals.
constexpr std::uint8_t kEncoderLayerFirst = 5;
constexpr std::uint8_t kDecoderLayerFirst = 24;

struct GlobalRow {
    std::uint8_t kind;
    std::string_view slot;
    // Tried from left to right. Rows with fewer than five names leave the rest empty, and
    // whisper_tensor_slot_specs skips those.
    std::array<std::string_view, 5> aliases;
};

// Global rows in the order they are built and checked.
constexpr std::array<GlobalRow, 12> kGlobalRows{{
    {0, "encoder.conv1.weight", {"model.encoder.conv1.weight", "encoder.conv1.weight"}},
    {1, "encoder.conv1.bias", {"model.encoder.conv1.bias", "encoder.conv1.bias"}},
    {2, "encoder.conv2.weight", {"model.encoder.conv2.weight", "encoder.conv2.weight"}},
    {3, "encoder.conv2.bias", {"model.encoder.conv2.bias", "encoder.conv2.bias"}},
    {4, "encoder.positional_embedding", {"model.encoder.embed_positions.weight", "encoder.positional_embedding"}},
    {20, "encoder.layer_norm.weight", {"model.encoder.layer_norm.weight", "encoder.ln_post.weight"}},
    {21, "encoder.layer_norm.bias", {"model.encoder.layer_norm.bias", "encoder.ln_post.bias"}},
    {22, "decoder.token_embedding.weight",
     {"model.decoder.embed_tokens.weight", "model.decoder.token_embedding.weight", "decoder.token_embedding.weight"}},
    {23, "decoder.positional_embedding", {"model.decoder.embed_positions.weight", "decoder.positional_embedding"}},
    {48, "decoder.layer_norm.weight", {"model.decoder.layer_norm.weight", "decoder.ln.weight"}},
    {49, "decoder.layer_norm.bias", {"model.decoder.layer_norm.bias", "decoder.ln.bias"}},
    // Without a separate projection the token embedding fills this slot (tied weights).
    {50, "decoder.output_projection.weight",
     {"model.decoder.output_projection.weight", "decoder.output_projection.weight", "model.decoder.embed_tokens.weight",
      "model.decoder.token_embedding.weight", "decoder.token_embedding.weight"}},
}};

// Searches by kind because the global kinds are not contiguous and so cannot index the table.
// Returns null for layer kinds and for unknown ones.
const GlobalRow* global_row(std::uint8_t kind) {
    for (const auto& row : kGlobalRows) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

WhisperShapeRule vector_rule(std::uint64_t n) { return {Rule::Vector, {}, n, 0}; }

WhisperShapeRule layer_rule(char letter, std::uint64_t state) {
    switch (letter) {
        // Square, so both orders of the label look alike and the rule cannot tell them apart.
        case 'm': return {Rule::Matrix, {}, state, state};
        // Only the state width is known at this point; the other dimension is the feed-forward
        // width, which check_feed_forward infers later.
        case 'w': return {Rule::MatrixWithDim, {}, state, 0};
        // Used for fc1.bias, whose length is that still unknown feed-forward width. Only the rank
        // is tested here; check_feed_forward tests the length.
        case 'o': return {Rule::VectorOrMatrix, {}, 0, 0};
        default: return vector_rule(state);
    }
}

WhisperShapeRule global_rule(std::uint8_t kind, const WhisperGgufDims& d) {
    const auto S = d.n_audio_state;
    const auto T = d.n_text_state;
    switch (kind) {
        // Accepts the kernel shape in either direction. With 80 mels and state 384 that is [3, 80,
        // 384] or [384, 80, 3]; the input channels stay in the middle.
        case 0: return {Rule::OneOf, {{3, d.n_mels, S}, {S, d.n_mels, 3}}, 0, 0};
        case 2: return {Rule::OneOf, {{3, S, S}, {S, S, 3}}, 0, 0};
        // Positions by state in either order, for example [1500, 384] or [384, 1500].
        case 4: return {Rule::MatrixEitherOrder, {}, d.n_audio_ctx, S};
        case 22:
        // Shares the embedding's rule, because with tied weights the embedding tensor itself fills
        // slot 50.
        case 50: return {Rule::OneOf, {{d.n_vocab, T}, {T, d.n_vocab}}, 0, 0};
        case 23: return {Rule::MatrixEitherOrder, {}, d.n_text_ctx, T};
        case 48:
        case 49: return vector_rule(T);
        // Reached by the encoder's own vectors: the two convolution biases and the final layer
        // norm, kinds 1, 3, 20 and 21.
        default: return vector_rule(S);
    }
}

std::string layer_name(std::string_view prefix, std::uint64_t layer, std::string_view suffix) {
    // layer_name("encoder.layers", 3, "fc1.weight") gives "encoder.layers.3.fc1.weight".
    return fmt::format("{}.{}.{}", prefix, layer, suffix);
}

std::unexpected<WhisperGgufBindingError> binding_error(auto variant) { return std::unexpected(WhisperGgufBindingError{std::move(variant)}); }

std::expected<WhisperBoundTensor, WhisperGgufBindingError> take(const ResolvedWhisperSlots& slots, WhisperTensorKey key) {
    const auto it = slots.find(key);
    // The alias list stays empty, as no names are searched at this stage. Binding stores every
    // slot in the specs before assembly, so a miss points to a key that the specs do not produce.
    if (it == slots.end()) return binding_error(WhisperGgufBindingError::MissingSlot{whisper_tensor_slot_name(key), {}});
    return it->second;
}

// Feed-forward consistency of one layer; returns the layer's width F or the message.
std::expected<std::uint64_t, std::string> check_feed_forward(const Dims& fc1_w, const Dims& fc1_b, const Dims& fc2_w, const Dims& fc2_b,
                                                              std::uint64_t H, std::optional<std::uint64_t> stack_ffn) {
    auto rank2 = [](const Dims& d) { return d.size() == 2; };
    auto vector_of = [](const Dims& d, std::uint64_t n) {
        // Takes [n], [n, 1] or [1, n]. This is narrower than the Vector rule, which lets any first
        // dimension through: [7, 384] passes that rule for fc2.bias but is refused here.
        return (d.size() == 1 && d[0] == n) || (d.size() == 2 && ((d[0] == n && d[1] == 1) || (d[0] == 1 && d[1] == n)));
    };
    // F is the dimension of fc1's weight that is not the hidden size.
    const bool fc1_holds_h = rank2(fc1_w) && (fc1_w[0] == H || fc1_w[1] == H);
    // With H = 384, fc1 of [384, 1536] or [1536, 384] gives F = 1536, and [384, 384] gives 384.
    // The 0 for an fc1 without H is a placeholder; the checks below refuse that case with their
    // own message.
    const std::uint64_t F = !fc1_holds_h ? 0 : fc1_w[0] == H ? fc1_w[1] : fc1_w[0];
    // The condition arguments below are evaluated whether or not an earlier check failed, so the
    // rank test has to guard the indexing here as it does for fc1_holds_h.
    const bool fc2_holds_hf = rank2(fc2_w) && ((fc2_w[0] == H && fc2_w[1] == F) || (fc2_w[0] == F && fc2_w[1] == H));
    FirstFailure<std::string> failed;
    // Ordered from cause to consequence: the rank, then the hidden size, then everything derived
    // from F. In another order a rank-1 fc1 could be reported as a wrong bias length.
    failed.refuse_if(!rank2(fc1_w), [&] { return fmt::format("fc1.weight must be rank-2, got {}", format_dims(fc1_w)); })
        .refuse_if(!fc1_holds_h, [&] { return fmt::format("fc1.weight shape {} must contain hidden_size={}", format_dims(fc1_w), H); })
        .refuse_if(F == 0, [] { return std::string("fc1.weight projected dim must be > 0"); })
        .refuse_if(!vector_of(fc1_b, F), [&] { return fmt::format("fc1.bias shape {} must match inferred ffn_dim={}", format_dims(fc1_b), F); })
        .refuse_if(!rank2(fc2_w), [&] { return fmt::format("fc2.weight must be rank-2, got {}", format_dims(fc2_w)); })
        .refuse_if(!fc2_holds_hf,
                   [&] { return fmt::format("fc2.weight shape {} must contain hidden_size={} and ffn_dim={}", format_dims(fc2_w), H, F); })
        .refuse_if(!vector_of(fc2_b, H), [&] { return fmt::format("fc2.bias shape {} must match hidden_size={}", format_dims(fc2_b), H); })
        .refuse_if(stack_ffn && *stack_ffn != F,
                   [&] { return fmt::format("fc1/fc2 imply ffn_dim={}, expected {} from earlier layers", F, *stack_ffn); });
    return std::move(failed).result(F);
}

using EncoderMember = WhisperBoundTensor WhisperEncoderLayerTensors::*;
// Position k belongs to row k of kEncoderRows. A swap of two entries with equal shapes, such as
// q_proj and k_proj, would pass all shape checks and bind the wrong weights.
constexpr std::array<EncoderMember, 15> kEncoderMembers{
    &WhisperEncoderLayerTensors::self_attn_layer_norm_weight, &WhisperEncoderLayerTensors::self_attn_layer_norm_bias,
    &WhisperEncoderLayerTensors::q_proj_weight,               &WhisperEncoderLayerTensors::q_proj_bias,
    &WhisperEncoderLayerTensors::k_proj_weight,               &WhisperEncoderLayerTensors::v_proj_weight,
    &WhisperEncoderLayerTensors::v_proj_bias,                 &WhisperEncoderLayerTensors::out_proj_weight,
    &WhisperEncoderLayerTensors::out_proj_bias,               &WhisperEncoderLayerTensors::final_layer_norm_weight,
    &WhisperEncoderLayerTensors::final_layer_norm_bias,       &WhisperEncoderLayerTensors::fc1_weight,
    &WhisperEncoderLayerTensors::fc1_bias,                    &WhisperEncoderLayerTensors::fc2_weight,
    &WhisperEncoderLayerTensors::fc2_bias};

using DecoderMember = WhisperBoundTensor WhisperDecoderLayerTensors::*;
// Position k belongs to row k of kDecoderRows, with the cross-attention members at 9 to 17.
constexpr std::array<DecoderMember, 24> kDecoderMembers{
    &WhisperDecoderLayerTensors::self_attn_layer_norm_weight,    &WhisperDecoderLayerTensors::self_attn_layer_norm_bias,
    &WhisperDecoderLayerTensors::self_attn_q_proj_weight,        &WhisperDecoderLayerTensors::self_attn_q_proj_bias,
    &WhisperDecoderLayerTensors::self_attn_k_proj_weight,        &WhisperDecoderLayerTensors::self_attn_v_proj_weight,
    &WhisperDecoderLayerTensors::self_attn_v_proj_bias,          &WhisperDecoderLayerTensors::self_attn_out_proj_weight,
    &WhisperDecoderLayerTensors::self_attn_out_proj_bias,        &WhisperDecoderLayerTensors::encoder_attn_layer_norm_weight,
    &WhisperDecoderLayerTensors::encoder_attn_layer_norm_bias,   &WhisperDecoderLayerTensors::cross_attn_q_proj_weight,
    &WhisperDecoderLayerTensors::cross_attn_q_proj_bias,         &WhisperDecoderLayerTensors::cross_attn_k_proj_weight,
    &WhisperDecoderLayerTensors::cross_attn_v_proj_weight,       &WhisperDecoderLayerTensors::cross_attn_v_proj_bias,
    &WhisperDecoderLayerTensors::cross_attn_out_proj_weight,     &WhisperDecoderLayerTensors::cross_attn_out_proj_bias,
    &WhisperDecoderLayerTensors::final_layer_norm_weight,        &WhisperDecoderLayerTensors::final_layer_norm_bias,
    &WhisperDecoderLayerTensors::fc1_weight,                     &WhisperDecoderLayerTensors::fc1_bias,
    &WhisperDecoderLayerTensors::fc2_weight,                     &WhisperDecoderLayerTensors::fc2_bias};

// Takes a stack's layers and checks their feed-forward blocks (`Layer` is the layer record).
template <class Layer, std::size_t N, class Invariant>
std::expected<std::vector<Layer>, WhisperGgufBindingError> take_layers(const ResolvedWhisperSlots& slots, std::uint64_t count,
                                                                       std::uint8_t first_kind,
                                                                       const std::array<WhisperBoundTensor Layer::*, N>& members,
                                                                       std::uint64_t H, std::uint64_t& ffn_dim) {
    std::vector<Layer> layers;
    layers.reserve(count);
    std::optional<std::uint64_t> stack_ffn;
    FirstFailure<WhisperGgufBindingError> taken;
    // Stops at the first failure, so the error names the lowest layer that has a problem.
    for (std::uint64_t i = 0; i < count && taken; ++i) {
        Layer layer;
        layer.layer = i;
        // The key kind is the stack's first kind plus the row: for the decoder, k = 20 gives kind
        // 44, fc1.weight of layer i.
        for (std::size_t k = 0; k < N; ++k) layer.*members[k] = taken.take([&] { return take(slots, {static_cast<std::uint8_t>(first_kind + k), i}); });
        stack_ffn = taken.take(
            [&] {
                // Passes in the width found so far, which is empty for layer 0. That layer sets
                // the width and each later one has to agree with it.
                return check_feed_forward(layer.fc1_weight.tensor.dims, layer.fc1_bias.tensor.dims, layer.fc2_weight.tensor.dims,
                                          layer.fc2_bias.tensor.dims, H, stack_ffn);
            },
            [&](std::string message) { return WhisperGgufBindingError{Invariant{i, std::move(message)}}; });
        layers.push_back(std::move(layer));
    }
    // Without layers there is no inferred width and H is stored instead; check_dims refuses zero
    // layer counts before a bind gets this far.
    ffn_dim = stack_ffn.value_or(H);
    return std::move(taken).result(std::move(layers));
}

std::expected<void, WhisperGgufBindingError> check_dims(const WhisperGgufDims& d) {
    using C = WhisperGgufBindingError::InvalidContext;
    FirstFailure<WhisperGgufBindingError> failed;
    auto positive = [&](std::initializer_list<std::pair<std::uint64_t, const char*>> fields) {
        // One refusal per field in list order, so when several are zero the message names the
        // first.
        for (auto [v, f] : fields) failed.refuse_if(v == 0, [f] { return WhisperGgufBindingError{C{f, "must be > 0"}}; });
    };
    // Each state must split evenly into its heads (a zero head count is refused above).
    auto divisible = [&](std::uint64_t state, std::uint64_t heads, const char* field, const char* state_name) {
        // The zero test is still needed, since this condition is evaluated even after an earlier
        // refusal and `state % 0` is undefined. State 384 with 6 heads passes; with 7 heads the
        // remainder is 6 and it is refused.
        failed.refuse_if(heads != 0 && state % heads != 0, [&] {
            return WhisperGgufBindingError{C{field, fmt::format("{} {} must be divisible by {} {}", state_name, state, field, heads)}};
        });
    };
    // The sequence of these five calls fixes which error is reported: encoder fields come before
    // decoder fields, and each divisibility test follows the positivity test of its two operands.
    positive({{d.n_audio_layer, "n_audio_layer"}, {d.n_audio_state, "n_audio_state"}, {d.n_audio_head, "n_audio_head"}});
    divisible(d.n_audio_state, d.n_audio_head, "n_audio_head", "n_audio_state");
    positive({{d.n_mels, "n_mels"}, {d.n_audio_ctx, "n_audio_ctx"}, {d.n_text_layer, "n_text_layer"}, {d.n_text_state, "n_text_state"}, {d.n_text_head, "n_text_head"}});
    divisible(d.n_text_state, d.n_text_head, "n_text_head", "n_text_state");
    positive({{d.n_text_ctx, "n_text_ctx"}, {d.n_vocab, "n_vocab"}});
    return std::move(failed).result();
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    // Gives ["a", "b"] for two names and [] for none. Names are not escaped; the result is meant
    // for messages.
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
    return out + "]";
}

std::expected<WhisperDecoderTensorBinding, WhisperGgufBindingError> assemble_whisper_decoder_binding(const ResolvedWhisperSlots& slots,
                                                                                                    const WhisperGgufDims& d) {
    WhisperDecoderTensorBinding b;
    // Pairs each kind with the member it fills, through pointers into `b`. They are valid while
    // `b` stays in place, so `b` is moved only in the last step.
    const std::pair<std::uint8_t, WhisperBoundTensor*> globals[] = {
        {22, &b.token_embedding}, {23, &b.positional_embedding}, {50, &b.output_projection}, {48, &b.layer_norm_weight}, {49, &b.layer_norm_bias}};
    FirstFailure<WhisperGgufBindingError> taken;
    for (auto [kind, field] : globals) *field = taken.take([&] { return take(slots, {kind, 0}); });
    // The explicit arguments pick the layer record, its row count and the error type that carries
    // the layer index. b.ffn_dim is set through the reference parameter.
    b.layers = taken.take([&] { return take_layers<WhisperDecoderLayerTensors, 24, WhisperGgufBindingError::DecoderLayerInvariant>(
                   slots, d.n_text_layer, kDecoderLayerFirst, kDecoderMembers, d.n_text_state, b.ffn_dim); });
    using Invariant = WhisperGgufBindingError::DecoderBindingInvariant;
    // References into `b`, read by the checks below and therefore not to be used once `b` has been
    // moved.
    const Dims& emb = b.token_embedding.tensor.dims;
    const Dims& proj = b.output_projection.tensor.dims;
    const bool emb_ok = emb.size() == 2 && ((emb[0] == d.n_vocab && emb[1] == d.n_text_state) || (emb[0] == d.n_text_state && emb[1] == d.n_vocab));
    taken.refuse_if(!emb_ok, [&] {
             return WhisperGgufBindingError{Invariant{fmt::format("token embedding shape {} must be [{}, {}] or [{}, {}]", format_dims(emb), d.n_vocab,
                                                                  d.n_text_state, d.n_text_state, d.n_vocab)}};
         })
        .refuse_if(proj != emb, [&] {
            return WhisperGgufBindingError{
                Invariant{fmt::format("output projection shape {} must match token embedding shape {}", format_dims(proj), format_dims(emb))}};
        });
    return std::move(taken).result([&] {
        b.n_text_layer = d.n_text_layer;
        b.n_text_state = d.n_text_state;
        b.n_text_head = d.n_text_head;
        b.n_text_ctx = d.n_text_ctx;
        b.n_vocab = d.n_vocab;
        // check_dims has ruled out zero heads and a remainder, so the division is exact: 384 / 6 =
        // 64.
        b.head_dim = d.n_text_state / d.n_text_head;
        return std::move(b);
    });
}

std::expected<WhisperEncoderTensorBinding, WhisperGgufBindingError> assemble_whisper_encoder_binding(const ResolvedWhisperSlots& slots,
                                                                                                    const WhisperGgufDims& d) {
    WhisperEncoderTensorBinding b;
    // The array index is the slot kind, 0 to 4, so the order must follow the first five rows of
    // kGlobalRows.
    WhisperBoundTensor* globals[] = {&b.conv1_weight, &b.conv1_bias, &b.conv2_weight, &b.conv2_bias, &b.positional_embedding};
    FirstFailure<WhisperGgufBindingError> taken;
    for (std::uint8_t kind = 0; kind < 5; ++kind) *globals[kind] = taken.take([&] { return take(slots, {kind, 0}); });
    b.layers = taken.take([&] { return take_layers<WhisperEncoderLayerTensors, 15, WhisperGgufBindingError::EncoderLayerInvariant>(
                   slots, d.n_audio_layer, kEncoderLayerFirst, kEncoderMembers, d.n_audio_state, b.ffn_dim); });
    // The final norm is kinds 20 and 21, just after the layer kinds, and is fetched after the
    // layers.
    b.layer_norm_weight = taken.take([&] { return take(slots, {20, 0}); });
    b.layer_norm_bias = taken.take([&] { return take(slots, {21, 0}); });
    return std::move(taken).result([&] {
        b.n_audio_layer = d.n_audio_layer;
        b.n_audio_state = d.n_audio_state;
        b.n_audio_head = d.n_audio_head;
        b.n_audio_ctx = d.n_audio_ctx;
        b.n_mels = d.n_mels;
        // Exact for the same reason as in the decoder: the head count divides the state width.
        b.head_dim = d.n_audio_state / d.n_audio_head;
        return std::move(b);
    });
}

bool is_decoder_layer_kind(std::uint8_t kind) { return kind >= kDecoderLayerFirst && kind < kDecoderLayerFirst + kDecoderRows.size(); }

}  // namespace

// True for kinds 5 to 19; 20 is already the encoder's final norm.
bool is_encoder_layer_kind(std::uint8_t kind) { return kind >= kEncoderLayerFirst && kind < kEncoderLayerFirst + kEncoderRows.size(); }

std::string whisper_tensor_slot_name(const WhisperTensorKey& key) {
    // The range test comes before the subtraction and the indexing, so row lookups stay inside the
    // table. Key {44, 2} gives "decoder.layers.2.fc1.weight".
    if (is_encoder_layer_kind(key.kind)) return layer_name("encoder.layers", key.layer, kEncoderRows[key.kind - kEncoderLayerFirst].slot);
    if (is_decoder_layer_kind(key.kind)) return layer_name("decoder.layers", key.layer, kDecoderRows[key.kind - kDecoderLayerFirst].slot);
    const GlobalRow* row = global_row(key.kind);
    // Global slots ignore key.layer. An unknown kind still gets a printable name, such as
    // "unknown.whisper.slot.51", so error texts can be built for any key.
    return row ? std::string(row->slot) : fmt::format("unknown.whisper.slot.{}", key.kind);
}

bool WhisperShapeRule::accepts(const Dims& d) const {
    switch (kind) {
        case Rule::OneOf:
            for (const auto& s : shapes) {
                if (s == d) return true;
            }
            return false;
        // In the rank-2 form only the last dimension counts, so with a = 384 both [1, 384] and [7,
        // 384] pass, while [384, 1] does not.
        case Rule::Vector: return (d.size() == 1 && d[0] == a) || (d.size() == 2 && d[1] == a);
        case Rule::VectorOrMatrix: return d.size() == 1 || d.size() == 2;
        case Rule::Matrix: return d.size() == 2 && d[0] == a && d[1] == b;
        case Rule::MatrixEitherOrder: return d.size() == 2 && ((d[0] == a && d[1] == b) || (d[0] == b && d[1] == a));
        // One match is enough, and the other dimension is free.
        case Rule::MatrixWithDim: return d.size() == 2 && (d[0] == a || d[1] == a);
    }
    return false;
}

// Puts into words what accepts() tests for the same kind; change the two together, or the error
// text will describe a different rule.
std::string WhisperShapeRule::expectation() const {
    switch (kind) {
        case Rule::OneOf: {
            std::vector<std::string> listed;
            for (const auto& s : shapes) listed.push_back(format_dims(s));
            return fmt::format("one of [{}]", fmt::join(listed, " | "));
        }
        case Rule::Vector: return fmt::format("rank-1 [{}] or rank-2 [*, {}]", a, a);
        case Rule::VectorOrMatrix: return "rank-1 [*] or rank-2 [*, *]";
        case Rule::Matrix: return fmt::format("rank-2 [{}, {}]", a, b);
        case Rule::MatrixEitherOrder: return fmt::format("rank-2 [{}, {}] or [{}, {}]", a, b, b, a);
        case Rule::MatrixWithDim: return fmt::format("rank-2 with one dimension equal to {}", a);
    }
    return {};
}

std::vector<WhisperTensorSlotSpec> whisper_tensor_slot_specs(const WhisperGgufDims& d) {
    std::vector<WhisperTensorSlotSpec> specs;
    // Reserves the exact number of specs: with 4 layers in each stack, 12 + 60 + 96 = 168.
    specs.reserve(12 + 15 * d.n_audio_layer + 24 * d.n_text_layer);
    for (const auto& row : kGlobalRows) {
        WhisperTensorSlotSpec spec{{row.kind, 0}, {}, global_rule(row.kind, d), false};
        for (auto alias : row.aliases) {
            if (!alias.empty()) spec.aliases.emplace_back(alias);
        }
        const auto rule = spec.rule.kind;
        // Vectors and positional tables must be float. The convolution kernels, the embedding and
        // the projection have OneOf rules and may have another type.
        spec.float_only = rule == Rule::Vector || rule == Rule::MatrixEitherOrder;
        specs.push_back(std::move(spec));
    }
    // Shared by both stacks. It emits all rows of layer 0, then layer 1 and so on, so the first
    // unresolved slot belongs to the earliest layer.
    auto layers = [&](std::uint64_t count, std::uint8_t first, const auto& rows, std::string_view stack, std::uint64_t state) {
        for (std::uint64_t i = 0; i < count; ++i) {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const auto& row = rows[k];
                // Gives each slot two aliases, tried in this order: for encoder layer 0,
                // "model.encoder.layers.0.fc1.weight" and then "encoder.blocks.0.mlp.0.weight".
                // Vector rows ('v' and 'o') must be float; matrix rows may be quantised.
                specs.push_back({{static_cast<std::uint8_t>(first + k), i},
                                 {layer_name(fmt::format("model.{}.layers", stack), i, row.hf), layer_name(fmt::format("{}.blocks", stack), i, row.blocks)},
                                 layer_rule(row.rule, state),
                                 row.rule == 'v' || row.rule == 'o'});
            }
        }
    };
    layers(d.n_audio_layer, kEncoderLayerFirst, kEncoderRows, "encoder", d.n_audio_state);
    layers(d.n_text_layer, kDecoderLayerFirst, kDecoderRows, "decoder", d.n_text_state);
    return specs;
}

// Returns pointers into `layer`, in table order; they dangle once the layer is moved or destroyed.
std::vector<const WhisperBoundTensor*> encoder_layer_tensors(const WhisperEncoderLayerTensors& layer) {
    std::vector<const WhisperBoundTensor*> out;
    for (auto m : kEncoderMembers) out.push_back(&(layer.*m));
    return out;
}

// As for the encoder, the caller must keep `layer` alive. The 24 entries follow kDecoderRows, so
// index 20 is fc1.weight.
std::vector<const WhisperBoundTensor*> decoder_layer_tensors(const WhisperDecoderLayerTensors& layer) {
    std::vector<const WhisperBoundTensor*> out;
    for (auto m : kDecoderMembers) out.push_back(&(layer.*m));
    return out;
}

std::expected<WhisperGgufTensorBinding, WhisperGgufBindingError> bind_whisper_gguf_tensors(const WhisperGgufDims& dims,
                                                                                          const ggml_runtime::GgufTensorIndex& index) {
    // Has to run first: the shape rules are built from these numbers, and the assembly later
    // divides by the head counts.
    if (auto ok = check_dims(dims); !ok) return std::unexpected(ok.error());
    ResolvedWhisperSlots slots;
    FirstFailure<WhisperGgufBindingError> bound;
    for (auto& spec : whisper_tensor_slot_specs(dims)) {
        const ggml_runtime::GgufTensorMetadata* found = nullptr;
        std::string resolved;
        for (const auto& alias : spec.aliases) {
            // The first alias present wins, even if its type or shape is refused afterwards; no
            // later alias is tried. A separate output projection is therefore preferred over the
            // embedding names at the end of its list.
            if ((found = ggml_runtime::find_gguf_tensor_entry(index, alias))) {
                resolved = alias;
                break;
            }
        }
        const std::string slot = whisper_tensor_slot_name(spec.key);
        // These are the ggml type ids for f32, f16 and bf16. The value is false when nothing was
        // found, which keeps the test free of a null access.
        const bool float_type = found && (found->ggml_type == 0 || found->ggml_type == 1 || found->ggml_type == 30);
        // The missing-slot refusal must stay first. The type refusal below reads found->type_name
        // in its lambda and its condition also holds for a null `found`, so it relies on the
        // earlier refusal having taken effect. The later conditions test `found` themselves
        // because they are evaluated in any case.
        bound.refuse_if(!found, [&] { return WhisperGgufBindingError{WhisperGgufBindingError::MissingSlot{slot, std::move(spec.aliases)}}; })
            .refuse_if(spec.float_only && !float_type,
                       [&] { return WhisperGgufBindingError{WhisperGgufBindingError::UnsupportedType{slot, resolved, found->type_name, "f32/f16/bf16"}}; })
            .refuse_if(found && std::ranges::find(found->dims, 0) != found->dims.end(),
                       [&] { return WhisperGgufBindingError{WhisperGgufBindingError::InvalidShape{slot, resolved, found->dims, "all dimensions must be > 0"}}; })
            .refuse_if(found && !spec.rule.accepts(found->dims),
                       [&] { return WhisperGgufBindingError{WhisperGgufBindingError::InvalidShape{slot, resolved, found->dims, spec.rule.expectation()}}; });
        // Leaves before `*found` is dereferenced below, which is valid only after all four checks
        // have passed.
        if (!bound) break;
        slots.emplace(spec.key, WhisperBoundTensor{spec.key, std::move(resolved), *found});
    }
    // Goes through `bound` ahead of the decoder, so with problems in both stacks the encoder's is
    // the one reported.
    auto encoder = bound.then([&] { return assemble_whisper_encoder_binding(slots, dims); });
    auto decoder = bound.then([&] { return assemble_whisper_decoder_binding(slots, dims); });
    return std::move(bound).result([&] { return WhisperGgufTensorBinding{std::move(encoder), std::move(decoder)}; });
}

std::string WhisperGgufBindingError::to_string() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InvalidContext>) {
                return fmt::format("invalid whisper gguf tensor binding context: {} {}", e.field, e.message);
            } else if constexpr (std::is_same_v<E, MissingSlot>) {
                return fmt::format("missing required whisper gguf tensor slot '{}' (aliases: {})", e.slot, quoted_list(e.aliases));
            } else if constexpr (std::is_same_v<E, UnsupportedType>) {
                return fmt::format("whisper gguf tensor slot '{}' resolved to '{}' with unsupported type '{}' (expected {})", e.slot, e.resolved,
                                   e.type_name, e.expected);
            } else if constexpr (std::is_same_v<E, InvalidShape>) {
                return fmt::format("whisper gguf tensor slot '{}' resolved to '{}' has invalid shape {} (expected {})", e.slot, e.resolved,
                                   format_dims(e.dims), e.expected);
            } else if constexpr (std::is_same_v<E, EncoderLayerInvariant>) {
                return fmt::format("whisper gguf encoder layer {} shape invariant failed: {}", e.layer, e.message);
            } else if constexpr (std::is_same_v<E, DecoderLayerInvariant>) {
                return fmt::format("whisper gguf decoder layer {} shape invariant failed: {}", e.layer, e.message);
            } else {
                // Takes every alternative without a branch above, which for the errors built here
                // is DecoderBindingInvariant. A new alternative with a `message` member would
                // compile and print this decoder text, so give it a branch of its own.
                return fmt::format("whisper gguf decoder binding invariant failed: {}", e.message);
            }
        },
        v);
}

}  // namespace vestral::models::whisper
