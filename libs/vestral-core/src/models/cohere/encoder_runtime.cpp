/*
 * Turns the encoder weights into tensors a graph can use and returns them in a
 * CohereEncoderRuntime. The build opens the runner and the loaded weight set, creates an arena for
 * what the pack cannot supply directly, and then sends each weight through Placement, which either
 * binds the loaded tensor or declares one in the arena and queues its upload. Declarations must
 * all precede uploads, so the queue is flushed at the very end. One FirstFailure is shared by all
 * steps and decides what the caller gets.
 */
#include "models/cohere/encoder_runtime.h"

#include <fmt/format.h>
#include <ggml.h>

#include <algorithm>
#include <span>
#include <utility>

#include "common/checked_math.h"
#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "models/cohere/runner_options.h"
#include "nn/sinusoid.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using EE = CohereEncoderError;

namespace {

// Selects a kernel's element type and the rank it must have. The rank-4 kinds serve the
// subsampling convolutions and the other two the block convolutions, which accept rank 2 or 3.
// StoredType keeps the pack's own type if the shape agrees and otherwise falls back to F32.
enum class KernelKind : std::uint8_t { F32Rank4, F16Rank4, F16Rank2Or3, StoredType };

// The subsampling convolutions' weight and bias labels, in the runtime's order.
constexpr const char* kConvLabels[5][2] = {{"enc_pre_conv0_weight", "enc_pre_conv0_bias"}, {"enc_pre_conv2_weight", "enc_pre_conv2_bias"},
                                           {"enc_pre_conv3_weight", "enc_pre_conv3_bias"}, {"enc_pre_conv5_weight", "enc_pre_conv5_bias"},
                                           {"enc_pre_conv6_weight", "enc_pre_conv6_bias"}};
constexpr const char* kTimescales = "cohere_relative_position_inverse_timescales";

// A checked step's failure as the construction failure of `label`.
auto failed_at(const char* label) {
    // The lambda keeps only the pointer, so label must outlive it; string literals and the
    // constants above do.
    return [label](GgmlCpuGraphError e) { return EE::graph_build(label, std::move(e)); };
}

// Takes each weight the pack holds in the graph's type and shape from the loaded weights; declares
// the rest first and queues its upload: the first upload closes the arena.
class Placement {
public:
    Placement(FirstFailure<EE>& run, StaticTensorArena& arena, const LoadedWeightSet& loaded) : place_(run, arena, &loaded, false, {}) {}

    // Binds the loaded tensor when the pack stores F32, unless always_arena is set; otherwise
    // declares an F32 tensor and uploads the decoded values.
    ggml_tensor* vector(const CohereVectorPayload& r, const char* label, bool always_arena = false) {
        if (!always_arena && r.payload && r.payload->ggml_type == GGML_TYPE_F32) return loaded(r.name, "verified fully-loaded encoder context is missing a required tensor");
        const std::uint64_t dims[1] = {r.len};
        ggml_tensor* t = place_.arena_typed(GGML_TYPE_F32, dims, label);
        // The queued step refers to the payload and to this object, so both have to stay alive and
        // in place until upload_all has run.
        place_.later([this, t, &r, label] { place_.upload(t, r.values, label); });
        return t;
    }

    // Has no arena route: a matrix must be in the loaded set. It is given ggml's order, contiguous
    // dimension first, so 1024 rows of 512 columns become {512, 1024}.
    ggml_tensor* matrix(const CohereMatrixPayload& r, const char* label) {
        ggml_tensor* t = loaded(r.name, "verified fully-loaded encoder context is missing a projection tensor");
        // A view only reshapes: values listed the other way round would multiply transposed.
        const std::uint64_t dims[2] = {r.cols, r.rows}, listed[2] = {r.rows, r.cols};
        // A null t means the tensor was not found, and that failure is already recorded, so the
        // layout is checked only on a tensor that was bound.
        if (t && !r.row_major) {
            place_.fail(invalid_encoder_tensor(r.name, ggml_runtime::format_dims(listed), "fully-loaded encoder mode requires ggml [cols, rows] matrix layout"));
        }
        return place_.reshaped(t, dims, label);
    }

    // Three routes, tried in order: bind the loaded tensor if its type and element count fit, copy
    // the pack's bytes into an arena tensor, or upload the decoded values.
    ggml_tensor* kernel(const CohereTensorPayload& r, KernelKind kind, const char* label, bool always_arena = false) {
        const bool f16 = kind == KernelKind::F16Rank4 || kind == KernelKind::F16Rank2Or3;
        // Equal element counts are enough here, because the view restores the wanted shape: {512,
        // 1024, 1} and {512, 1024} both hold 524288 elements. StoredType binds only when the pack
        // holds F32.
        if (!always_arena && r.payload && r.payload->ggml_type == (f16 ? GGML_TYPE_F16 : GGML_TYPE_F32) &&
            element_count(r.dims) == element_count(r.payload->platform_dims)) {
            return place_.reshaped(loaded(r.name, "verified fully-loaded encoder context is missing a required tensor"), r.dims, label);
        }
        const std::size_t rank = r.dims.size();
        const bool rank4 = kind == KernelKind::F32Rank4 || kind == KernelKind::F16Rank4;
        if (rank4 ? rank != 4 : rank != 2 && rank != 3) {
            place_.fail(invalid_encoder_tensor(label, ggml_runtime::format_dims(r.dims), rank4 ? "expected rank-4 tensor" : "expected rank-2 or rank-3 tensor"));
        }
        // A byte copy cannot rearrange anything, so it needs the pack's dimensions to equal the
        // wanted ones one by one, which is stricter than the count above.
        const bool stored = r.payload && std::ranges::equal(r.payload->platform_dims, r.dims);
        ggml_type type = f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        if (kind == KernelKind::StoredType && stored) type = static_cast<ggml_type>(r.payload->ggml_type);
        ggml_tensor* t = place_.arena_typed(type, r.dims, label);
        // An F16 pointwise kernel under StoredType, for example, is not bound above, gets type F16
        // here and has its bytes copied unchanged. If the shapes differ it becomes F32 and is
        // filled from values.
        if (stored && (kind == KernelKind::StoredType || r.payload->ggml_type == static_cast<std::uint32_t>(type))) {
            place_.later([this, t, &r, label] { place_.upload_bytes(t, cohere_owned_payload_bytes(*r.payload), label); });
        } else {
            // Passes f16 along because t was then declared F16 while the values go through the
            // converting upload.
            place_.later([this, t, &r, label, f16] { place_.upload(t, r.values, label, f16); });
        }
        return t;
    }

    void upload_all() { place_.upload_queued(); }

private:
    // An empty list counts as 1, and a product past 64 bits returns 0.
    static std::uint64_t element_count(std::span<const std::uint64_t> dims) {
        std::uint64_t n = 1;
        for (std::uint64_t d : dims) {
            if (__builtin_mul_overflow(n, d, &n)) return 0;
        }
        return n;
    }
    ggml_tensor* loaded(const std::string& name, const char* missing) {
        return place_.bind(name, [missing](const std::string& absent) { return invalid_encoder_tensor(absent, "[]", missing); });
    }

    WeightPlacement<EE> place_;
};

// A block slot, the payload placed in it and the label it is placed under.
template <class Payload>
struct Slot {
    // Points into the block being filled, while payload refers to the caller's weights. The queued
    // uploads may therefore outlive these tables, which end with place_block.
    ggml_tensor** slot;
    const Payload& payload;
    const char* label;
};

nn::ConformerBlockWeights place_block(Placement& p, const CohereEncoderLayerWeights& w) {
    nn::ConformerBlockWeights b{};
    // Matrices, vectors, then kernels: the order a first failure is picked in.
    const Slot<CohereMatrixPayload> matrices[] = {
        {&b.ff1_up_weight, w.ff1.up_weight, "enc_ff1_up_weight"}, {&b.ff1_down_weight, w.ff1.down_weight, "enc_ff1_down_weight"},
        {&b.attn_q_weight, w.attn.q_weight, "enc_attn_q_weight"}, {&b.attn_k_weight, w.attn.k_weight, "enc_attn_k_weight"},
        {&b.attn_v_weight, w.attn.v_weight, "enc_attn_v_weight"}, {&b.attn_out_weight, w.attn.o_weight, "enc_attn_out_weight"},
        {&b.attn_pos_weight, w.attn_pos_weight, "enc_attn_pos_weight"}, {&b.ff2_up_weight, w.ff2.up_weight, "enc_ff2_up_weight"},
        {&b.ff2_down_weight, w.ff2.down_weight, "enc_ff2_down_weight"},
    };
    for (const auto& m : matrices) *m.slot = p.matrix(m.payload, m.label);
    const Slot<CohereVectorPayload> vectors[] = {
        {&b.ff1_norm_weight, w.ff1.norm_weight, "enc_ff1_norm_weight"}, {&b.ff1_norm_bias, w.ff1.norm_bias, "enc_ff1_norm_bias"},
        {&b.ff1_up_bias, w.ff1.up_bias, "enc_ff1_up_bias"}, {&b.ff1_down_bias, w.ff1.down_bias, "enc_ff1_down_bias"},
        {&b.attn_norm_weight, w.attn.norm_weight, "enc_attn_norm_weight"}, {&b.attn_norm_bias, w.attn.norm_bias, "enc_attn_norm_bias"},
        {&b.attn_q_bias, w.attn.q_bias, "enc_attn_q_bias"}, {&b.attn_k_bias, w.attn.k_bias, "enc_attn_k_bias"},
        {&b.attn_v_bias, w.attn.v_bias, "enc_attn_v_bias"}, {&b.attn_out_bias, w.attn.o_bias, "enc_attn_out_bias"},
        {&b.attn_pos_bias_u, w.attn_pos_bias_u, "enc_attn_pos_bias_u"}, {&b.attn_pos_bias_v, w.attn_pos_bias_v, "enc_attn_pos_bias_v"},
        {&b.conv_norm_weight, w.conv_norm_weight, "enc_conv_norm_weight"}, {&b.conv_norm_bias, w.conv_norm_bias, "enc_conv_norm_bias"},
        {&b.conv_pw1_bias, w.conv_pw1_bias, "enc_conv_pw1_bias"}, {&b.conv_dw_bias, w.conv_dw_bias, "enc_conv_dw_bias"},
        {&b.conv_pw2_bias, w.conv_pw2_bias, "enc_conv_pw2_bias"}, {&b.ff2_norm_weight, w.ff2.norm_weight, "enc_ff2_norm_weight"},
        {&b.ff2_norm_bias, w.ff2.norm_bias, "enc_ff2_norm_bias"}, {&b.ff2_up_bias, w.ff2.up_bias, "enc_ff2_up_bias"},
        {&b.ff2_down_bias, w.ff2.down_bias, "enc_ff2_down_bias"}, {&b.out_norm_weight, w.out_norm_weight, "enc_out_norm_weight"},
        {&b.out_norm_bias, w.out_norm_bias, "enc_out_norm_bias"},
    };
    // The depthwise kernel and bias carry the folded batch norm: they are never the pack's.
    for (const auto& v : vectors) *v.slot = p.vector(v.payload, v.label, v.slot == &b.conv_dw_bias);
    // The pointwise kernels may stay in the pack's type, while the depthwise one is forced into
    // the arena as F16.
    b.conv_pw1_weight = p.kernel(w.conv_pw1_weight, KernelKind::StoredType, "enc_conv_pw1_weight");
    b.conv_dw_weight = p.kernel(w.conv_dw_weight, KernelKind::F16Rank2Or3, "enc_conv_dw_weight", true);
    b.conv_pw2_weight = p.kernel(w.conv_pw2_weight, KernelKind::StoredType, "enc_conv_pw2_weight");
    return b;
}

}  // namespace

std::expected<std::unique_ptr<CohereEncoderRuntime>, CohereEncoderError> build_cohere_encoder_runtime(const CohereEncoderWeights& weights,
                                                                                                     const CohereHyperparameters& h,
                                                                                                     const RuntimeSource& source, const GraphRunnerOptions& options) {
    auto rt = std::make_unique<CohereEncoderRuntime>();
    rt->hparams = h;
    FirstFailure<EE> placed;
    open_weight_runner(placed, rt->runner, rt->loaded, options, &source, &EE::graph_build);

    const std::uint64_t layers = weights.layers.size();
    // Allows for 35 tensors per layer (9 matrices, 23 vectors, 3 kernels) and 15 outside them: the
    // timescales, ten for the subsampling convolutions and four for the two projections. Two
    // layers make 85. A weight added to the block needs this count raised. The saturating
    // arithmetic keeps a huge layer count from wrapping to a small arena.
    const std::uint64_t arena_bytes = graph_context_bytes(saturating_add(saturating_mul(layers, 35), 15));
    placed.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, arena_bytes); }, failed_at("static_tensor_arena"));

    const std::uint64_t d = h.encoder_d_model;
    // Only declared here; its values follow after the last placement. run_cohere_encoder passes
    // the same d / 2 when it builds the position table.
    rt->inverse_timescales = placed.take([&] { return arena_new_tensor_2d_f32(*rt->arena, 1, d / 2, kTimescales); },
                                         failed_at("relative_position_inverse_timescales"));
    // The placements below write into the arena and read the loaded weights.
    if (!placed) return std::move(placed).failure();

    Placement place(placed, *rt->arena, *rt->loaded);
    const CohereSubsamplingConv* convs[5] = {&weights.pre_conv0, &weights.pre_conv2, &weights.pre_conv3, &weights.pre_conv5, &weights.pre_conv6};
    for (std::size_t i = 0; i < 5; ++i) {
        // Entries 1 and 3 are pre_conv2 and pre_conv5, the same two that the graph's stage table
        // flags as depthwise.
        const bool depthwise = i == 1 || i == 3;
        rt->pre_conv[i].weight = place.kernel(convs[i]->weight, depthwise ? KernelKind::F16Rank4 : KernelKind::F32Rank4, kConvLabels[i][0]);
        rt->pre_conv[i].bias = place.vector(convs[i]->bias, kConvLabels[i][1]);
    }
    rt->pre_out_weight = place.matrix(weights.pre_out_weight, "enc_pre_out_weight");
    rt->pre_out_bias = place.vector(weights.pre_out_bias, "enc_pre_out_bias");
    rt->proj_weight = place.matrix(weights.proj_weight, "enc_proj_weight");
    rt->proj_bias = place.vector(weights.proj_bias, "enc_proj_bias");
    rt->layers.reserve(layers);
    for (const CohereEncoderLayerWeights& layer : weights.layers) rt->layers.push_back(place_block(place, layer));

    const std::vector<float> timescales = nn::sinusoid_inverse_frequencies(d);
    // The first real upload, so it has to stay below the layer loop: a tensor declared after it
    // would find the arena closed.
    placed.take([&] { return upload_static_f32(*rt->arena, rt->inverse_timescales, timescales, kTimescales); }, failed_at(kTimescales));
    place.upload_all();
    // Placement failures are not checked call by call; they collect in placed and surface here in
    // place of the runtime.
    return placed.result(std::move(rt));
}

// For callers that choose only a backend kind; the remaining runner options come from
// cohere_runner_options_b.
std::expected<std::unique_ptr<CohereEncoderRuntime>, CohereEncoderError> build_cohere_encoder_runtime(const CohereEncoderWeights& weights,
                                                                                                     const CohereHyperparameters& h,
                                                                                                     const RuntimeSource& source, GraphBackendKind placement) {
    return build_cohere_encoder_runtime(weights, h, source, cohere_runner_options_b(placement));
}

}  // namespace vestral::models::cohere
