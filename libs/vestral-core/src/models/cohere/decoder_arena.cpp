/*
 * Places the decoder's weights and its attention caches as tensors and fills them. Each weight is
 * either bound by name from an already loaded set or declared in the arena with its upload queued;
 * the cache planes are always declared in the arena. One allocation then backs all declarations,
 * the buffer is zeroed, and the queued uploads run last. The placement steps report into one
 * shared failure record, which decides at the end whether the arena or an error is returned.
 * Queued uploads refer to the caller's weights, so these must stay alive until the build returns.
 */
#include "models/cohere/decoder_runtime.h"

#include <fmt/format.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/creation.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using DE = CohereDecoderGraphError;

namespace {

// False also when there is no payload, so a true result allows the payload to be dereferenced.
bool has_dims(const std::optional<CohereOwnedGgufPayload>& p, std::uint64_t a, std::uint64_t b) {
    return p && p->platform_dims.size() == 2 && p->platform_dims[0] == a && p->platform_dims[1] == b;
}

// Zero dimensions are refused, as are those that would turn negative in ggml's signed 64-bit
// shape. Vectors and single plane dimensions pass 1 as the second value.
std::expected<void, DE> positive_shape(std::uint64_t a, std::uint64_t b, const char* label) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    FirstFailure<DE> shape;
    shape.refuse_if(a == 0 || b == 0, [&] { return DE::input_invalid(fmt::format("{}: tensor shape dimensions must be positive", label)); });
    shape.refuse_if(a > kMax || b > kMax, [&] { return DE::input_invalid(fmt::format("{}: tensor length exceeds ggml int64 shape boundary", label)); });
    return std::move(shape).result();
}

// Declares every tensor first; uploads run after the one allocation, which also zeroes the caches.
class DecoderPlacement {
public:
    // `loaded` decides the mode for the whole run: with a loaded set every weight is bound from
    // it, without one every weight gets its own arena tensor.
    DecoderPlacement(FirstFailure<DE>& run, StaticTensorArena& arena, const LoadedWeightSet* loaded)
        : run_(run), arena_(arena), loaded_(loaded != nullptr), place_(run, arena, loaded, false, {}) {}

    // With a loaded set, only the name of `w` matters. Otherwise an f32 tensor is declared and its
    // source is picked when the upload runs: a raw payload of the right length and type first,
    // then the eager values, and failing both an error that tells which condition did not hold.
    ggml_tensor* vector(const CohereVectorPayload& w, const char* label) {
        if (loaded_) return loaded_tensor(w.name);
        run_.take(positive_shape(w.len, 1, label));
        const std::uint64_t dims[1] = {w.len};
        ggml_tensor* t = place_.arena_typed(GGML_TYPE_F32, dims, label);
        // `w` is captured by reference and `label` as a pointer, so both must outlive
        // allocate_and_upload().
        place_.later([this, t, &w, label] {
            if (w.payload && w.payload->platform_dims.size() == 1 && w.payload->platform_dims[0] == w.len && w.payload->ggml_type == GGML_TYPE_F32) {
                place_.upload_bytes(t, cohere_owned_payload_bytes(*w.payload), label);
            } else if (!w.values.empty()) {
                // Eager values also stand in for a payload of the wrong shape or type; the payload
                // errors below appear only when there are no values.
                place_.upload(t, w.values, label);
            } else if (!w.payload) {
                place_.fail(DE::weight_projection_invalid(fmt::format("vector {} has neither eager values nor raw payload", w.name)));
            } else if (w.payload->platform_dims.size() != 1 || w.payload->platform_dims[0] != w.len) {
                place_.fail(DE::weight_projection_invalid(
                    fmt::format("vector {} raw dims {} do not match expected len {}", w.name, ggml_runtime::format_dims(w.payload->platform_dims), w.len)));
            } else {
                place_.fail(DE::weight_projection_invalid(
                    fmt::format("vector {} raw ggml type {} is not runtime f32", w.name, ggml_type_name(static_cast<ggml_type>(w.payload->ggml_type)))));
            }
        });
        return t;
    }

    // Matrices are kept as stored when listed [cols, rows]; embedding tables when listed [rows, cols]
    // (their bytes are rows of cols values either way).
    ggml_tensor* matrix(const CohereMatrixPayload& w, const char* label, bool table) {
        // ggml puts the fastest-running dimension first, so 3 rows of 5 columns become {5, 3}.
        const std::uint64_t dims[2] = {w.cols, w.rows};
        if (loaded_) return place_.reshaped(loaded_tensor(w.name), dims, label);
        // For that 3 by 5 example a payload listed {5, 3} is taken as stored for a matrix, and one
        // listed {3, 5} for a table. Any other listing falls back to the eager values.
        const bool stored = table ? has_dims(w.payload, w.rows, w.cols) : has_dims(w.payload, w.cols, w.rows);
        run_.take(positive_shape(w.rows, w.cols, label));
        // Stored bytes keep their own ggml type, which may be a quantized one, while eager values
        // are floats and need f32.
        ggml_tensor* t = place_.arena_typed(stored ? static_cast<ggml_type>(w.payload->ggml_type) : GGML_TYPE_F32, dims, label);
        // Without a tensor there is nothing to upload to, so no work is queued.
        if (!t) return t;
        if (stored) {
            place_.later([this, t, &w, label] { place_.upload_bytes(t, cohere_owned_payload_bytes(*w.payload), label); });
        } else if (table || w.row_major) {
            // Tables and row-major values already have the order the tensor expects and are
            // uploaded unchanged.
            place_.later([this, t, &w, label] { place_.upload(t, w.values, label); });
        } else if (auto transposed = transpose_cohere_matrix(w)) {
            // The transposed copy is a local, so it is moved into the queued upload; a reference
            // would dangle by the time the upload runs.
            place_.later([this, t, values = std::move(*transposed), label] { place_.upload(t, values, label); });
        } else {
            place_.fail(transposed.error().overflow ? DE::shape_overflowed() : DE::input_invalid(transposed.error().text));
        }
        return t;
    }

    // Declares a cache plane. No upload is queued for it, so its contents start as the zeros
    // written after allocation.
    ggml_tensor* plane(ggml_type type, std::span<const std::uint64_t> dims, const char* label) {
        for (std::uint64_t d : dims) run_.take(positive_shape(d, 1, label));
        return place_.arena_typed(type, dims, label);
    }

    // Call once, after the last declaration: tensors have no memory before the allocation.
    // Clearing has to come before the uploads, or it would wipe the weights.
    void allocate_and_upload() {
        run_.take([&] { return allocate_static_arena_tensor(arena_); },
                  [](GgmlCpuGraphError e) { return DE::graph_build("allocate_decoder_state_arena", std::move(e)); });
        // Stops on a failure from any earlier declaration as well as from the allocation; the
        // buffer used next exists only after the allocation has succeeded.
        if (!run_) return;
        // Never-written cache rows are read under a −inf mask: zeros keep 0 × value finite.
        ggml_backend_buffer_clear(arena_.storage->buffer(), 0);
        place_.upload_queued();
    }

private:
    // A name the loaded set lacks becomes an error that carries the tensor's name.
    ggml_tensor* loaded_tensor(const std::string& name) {
        return place_.bind(name, [](const std::string& missing) {
            return DE::input_invalid(fmt::format("cohere decoder verified loaded-weight context is missing tensor '{}'", missing));
        });
    }

    FirstFailure<DE>& run_;
    StaticTensorArena& arena_;
    bool loaded_;
    WeightPlacement<DE> place_;
};

CohereDecoderLayerTensors place_layer(DecoderPlacement& p, const CohereDecoderLayerWeights& w) {
    CohereDecoderLayerTensors out;
    nn::DecoderLayerWeights& l = out.layer;
    // Ties a destination pointer to its source. Exactly one of `vector` and `matrix` is set, and
    // that choice selects the placement call.
    struct Slot {
        ggml_tensor** slot;
        const CohereVectorPayload* vector;
        const CohereMatrixPayload* matrix;
        const char* label;
    };
    // The layer's 26 tensors in pack order.
    const Slot slots[] = {
        {&l.self_norm_weight, &w.attn.norm_weight, nullptr, "dec_attn_ln_w"}, {&l.self_norm_bias, &w.attn.norm_bias, nullptr, "dec_attn_ln_b"},
        {&l.q_weight, nullptr, &w.attn.q_weight, "dec_attn_q_w"},          {&l.q_bias, &w.attn.q_bias, nullptr, "dec_attn_q_b"},
        {&l.k_weight, nullptr, &w.attn.k_weight, "dec_attn_k_w"},          {&l.k_bias, &w.attn.k_bias, nullptr, "dec_attn_k_b"},
        {&l.v_weight, nullptr, &w.attn.v_weight, "dec_attn_v_w"},          {&l.v_bias, &w.attn.v_bias, nullptr, "dec_attn_v_b"},
        {&l.o_weight, nullptr, &w.attn.o_weight, "dec_attn_o_w"},          {&l.o_bias, &w.attn.o_bias, nullptr, "dec_attn_o_b"},
        {&l.cross_norm_weight, &w.cross.norm_weight, nullptr, "dec_cross_ln_w"}, {&l.cross_norm_bias, &w.cross.norm_bias, nullptr, "dec_cross_ln_b"},
        {&out.cross_k_weight, nullptr, &w.cross.k_weight, "dec_cross_k_w"}, {&out.cross_k_bias, &w.cross.k_bias, nullptr, "dec_cross_k_b"},
        {&out.cross_v_weight, nullptr, &w.cross.v_weight, "dec_cross_v_w"}, {&out.cross_v_bias, &w.cross.v_bias, nullptr, "dec_cross_v_b"},
        {&l.cross_q_weight, nullptr, &w.cross.q_weight, "dec_cross_q_w"},  {&l.cross_q_bias, &w.cross.q_bias, nullptr, "dec_cross_q_b"},
        {&l.cross_o_weight, nullptr, &w.cross.o_weight, "dec_cross_o_w"},  {&l.cross_o_bias, &w.cross.o_bias, nullptr, "dec_cross_o_b"},
        {&l.ffn_norm_weight, &w.ffn.norm_weight, nullptr, "dec_ffn_ln_w"},    {&l.ffn_norm_bias, &w.ffn.norm_bias, nullptr, "dec_ffn_ln_b"},
        {&l.ffn_up_weight, nullptr, &w.ffn.up_weight, "dec_ffn_up_w"},      {&l.ffn_up_bias, &w.ffn.up_bias, nullptr, "dec_ffn_up_b"},
        {&l.ffn_down_weight, nullptr, &w.ffn.down_weight, "dec_ffn_down_w"}, {&l.ffn_down_bias, &w.ffn.down_bias, nullptr, "dec_ffn_down_b"},
    };
    // Placing in table order makes this the order of declaration in the arena too. `false` marks
    // the matrices as ordinary ones, not tables.
    for (const Slot& s : slots) *s.slot = s.vector ? p.vector(*s.vector, s.label) : p.matrix(*s.matrix, s.label, false);
    return out;
}

}  // namespace

std::expected<CohereDecoderArena, CohereDecoderGraphError> build_cohere_decoder_state_arena(StaticTensorArena& arena,
                                                                                           const LoadedWeightSet* loaded,
                                                                                           const CohereDecoderWeights& w,
                                                                                           const CohereHyperparameters& h, std::uint64_t hidden,
                                                                                           std::uint64_t self_positions, std::uint64_t cross_frames,
                                                                                           std::uint64_t n_seq) {
    // Declared before `p`, which keeps a reference to it and reports every failure there.
    FirstFailure<DE> placed;
    DecoderPlacement p(placed, arena, loaded);
    CohereDecoderArena out;
    out.emb = p.matrix(w.emb_weight, "dec_emb", true);
    out.pos = p.matrix(w.pos_weight, "dec_pos", true);
    out.emb_ln_weight = p.vector(w.emb_ln_weight, "dec_emb_ln_w");
    out.emb_ln_bias = p.vector(w.emb_ln_bias, "dec_emb_ln_b");
    out.out_ln_weight = p.vector(w.out_ln_weight, "dec_out_ln_w");
    out.out_ln_bias = p.vector(w.out_ln_bias, "dec_out_ln_b");
    out.head = p.matrix(w.head_weight, "dec_head", false);
    out.head_bias = p.vector(w.head_bias, "dec_head_b");
    const std::uint64_t heads = h.decoder_n_heads, head_dim = h.decoder_head_dim;
    // Cross planes hold `hidden` values per encoder frame, self planes split each position by
    // head. With hidden 8, 2 heads of 4, 100 frames and 50 positions these are {8, 100} and {4,
    // 50, 2}.
    std::vector<std::uint64_t> cross_dims{hidden, cross_frames}, self_dims{head_dim, self_positions, heads};
    // The sequence dimension is appended last and only for several sequences, so a single sequence
    // keeps planes of lower rank.
    if (n_seq > 1) {
        cross_dims.push_back(n_seq);
        self_dims.push_back(n_seq);
    }
    // Each layer gets its weights and then its four cache planes. Layers, `cross` and `self` grow
    // together, so one index addresses the same layer in all three.
    for (const CohereDecoderLayerWeights& layer : w.layers) {
        out.layers.push_back(place_layer(p, layer));
        ggml_tensor* planes[4] = {};
        const std::pair<ggml_type, const char*> kinds[4] = {{GGML_TYPE_F32, "dec_cross_k_cache"}, {GGML_TYPE_F32, "dec_cross_v_cache"},
                                                            {GGML_TYPE_F16, "dec_self_k_cache"}, {GGML_TYPE_F16, "dec_self_v_cache"}};
        // The first two planes are the f32 cross keys and values, the last two the f16 self ones;
        // the index picks the matching dimensions.
        for (int i = 0; i < 4; ++i) planes[i] = p.plane(kinds[i].first, i < 2 ? cross_dims : self_dims, kinds[i].second);
        out.cross.push_back({planes[0], planes[1], cross_frames, cross_frames, hidden});
        out.self.push_back({planes[2], planes[3], self_positions});
    }
    // Everything has been declared by now; the queued work also still needs `p`, which it
    // captured.
    p.allocate_and_upload();
    // Gives the filled arena, or the recorded failure if any step above reported one.
    return placed.result(std::move(out));
}

}  // namespace vestral::models::cohere
