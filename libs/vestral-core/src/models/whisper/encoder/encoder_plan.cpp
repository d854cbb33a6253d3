/*
 * Turns the tensor descriptors of a materialised runtime into a checked plan for the encoder
 * graph; weight values are not read here. The request's sizes are checked first, then each layer's
 * tensors are bound by fixed position, then the final norm. FirstFailure carries the first refusal
 * through the whole pass, so the order of the checks decides which error is reported. Binding
 * reports WhisperDecoderBindingError, and run_whisper_encoder_plan translates it to the executor's
 * error.
 */
#include "models/whisper/encoder/encoder_plan.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"

namespace vestral::models::whisper {

using BK = WhisperDecoderBindingError::Kind;
using EK = WhisperExecutorError::Kind;

namespace {

// There is no descriptor to name the tensor by, so the role goes into `tensor`, where plan_error
// reads it.
WhisperDecoderBindingError missing(const std::string& location, const std::string& role) {
    return {.kind = BK::MissingRequiredTensor, .tensor = role, .location = location};
}

WhisperDecoderBindingError bad_shape(const std::string& location, const std::string& role,
                                     const WhisperRuntimeTensorDescriptor& d, std::string reason) {
    return {.kind = BK::InvalidTensorShape, .message = std::move(reason), .tensor = d.name, .location = location, .role = role, .shape = d.dims};
}

// For rank 2 only the second dimension counts: with width 384, [1, 384] passes and [384, 1] is
// refused. The graph inputs take the last `width` values, which is one full row of such a tensor.
bool is_width_vector(const std::vector<std::uint64_t>& dims, std::uint64_t width) {
    return (dims.size() == 1 && dims[0] == width) || (dims.size() == 2 && dims[1] == width);
}

// The plan's own conversion of binding failures.
WhisperExecutorError plan_error(const WhisperDecoderBindingError& e) {
    switch (e.kind) {
        case BK::InputShapeInvalid: return WhisperExecutorError::of(EK::MelInputSeam, e.message);
        case BK::LayerCountMismatch:
            return WhisperExecutorError::of(EK::EncoderBindingSeamUnsupported,
                                            fmt::format("encoder layer count mismatch (metadata={}, binding={})",
                                                        e.metadata_count, e.binding_count));
        case BK::MissingLayer:
            return WhisperExecutorError::of(EK::EncoderBindingSeamUnsupported,
                                            fmt::format("encoder binding is missing layer {}", e.metadata_count));
        case BK::MissingRequiredTensor:
            return WhisperExecutorError::of(EK::EncoderBindingSeamUnsupported,
                                            fmt::format("{} missing required tensor '{}'", e.location, e.tensor));
        case BK::InvalidTensorShape:
            return WhisperExecutorError::of(EK::TensorBindingValidation, e.tensor,
                                            fmt::format("{} tensor '{}' failed shape validation: {}", e.location, e.role,
                                                        e.message));
        case BK::UnsupportedPrimitive: return WhisperExecutorError::of(EK::EncoderPrimitiveUnsupported, e.primitive, e.message);
    }
    // A kind without a case of its own keeps its text but becomes a general execution error.
    return WhisperExecutorError::of(EK::EncoderExecution, e.to_string());
}

// build_plan passes addresses of descriptors held by value in the layout, so absence cannot show
// as a null pointer there; an empty name marks it. Both forms come out as null here.
const WhisperRuntimeTensorDescriptor* present(const WhisperRuntimeTensorDescriptor* d) {
    return d != nullptr && !d->name.empty() ? d : nullptr;
}

std::vector<std::string_view> whisper_encoder_primitive_names() {
    return {"encoder.layer_norm",        "encoder.self_attn.qkv_projection",
            "encoder.self_attn.qkv_reshape_permute", "encoder.self_attn.qk_attention",
            "encoder.self_attn.softmax(scale=1/sqrt(head_dim))", "encoder.self_attn.av_projection",
            "encoder.self_attn.out_projection", "encoder.residual_add",
            "encoder.mlp.fc1",           "encoder.mlp.gelu",
            "encoder.mlp.fc2",           "encoder.final_layer_norm"};
}

// Norm pair: rank 1 [width] or rank 2 [*, width], weight first.
std::expected<LayerNormBinding, WhisperDecoderBindingError> bind_whisper_layer_norm_pair(
    const std::string& location, const std::string& role, const WhisperRuntimeTensorDescriptor* weight,
    const WhisperRuntimeTensorDescriptor* bias, std::uint64_t width) {
    weight = present(weight);
    bias = present(bias);
    const std::string reason = fmt::format("expected rank-1 [hidden] or rank-2 [*, hidden={}]", width);
    FirstFailure<WhisperDecoderBindingError> bound;
    // The conditions are evaluated for the whole chain even after a refusal, so the null guards in
    // the later ones are needed.
    bound.refuse_if(weight == nullptr || bias == nullptr, [&] { return missing(location, role); })
        .refuse_if(weight && !is_width_vector(weight->dims, width), [&] { return bad_shape(location, role, *weight, reason); })
        .refuse_if(bias && !is_width_vector(bias->dims, width), [&] { return bad_shape(location, role, *bias, reason); });
    return std::move(bound).result([&] { return LayerNormBinding{*weight, *bias}; });
}

std::expected<WhisperEncoderPlan, WhisperDecoderBindingError> build_plan(const MaterializedWhisperRuntime& runtime,
                                                                        std::uint64_t frames, std::uint64_t hidden) {
    const WhisperGgufMetadata& m = runtime.metadata;
    const WhisperEncoderRuntimeLayout& layout = runtime.encoder_layout;
    using E = WhisperDecoderBindingError;
    FirstFailure<E> bound;
    // Zero sizes are tested before the comparison with the metadata so that they get their own
    // message.
    bound.refuse_if(frames == 0, [] { return E::input_shape("frames must be > 0"); })
        .refuse_if(hidden == 0, [] { return E::input_shape("hidden_size must be > 0"); })
        .refuse_if(hidden != m.encoder_embedding_length, [&] {
            return E::input_shape(fmt::format("input hidden_size={} does not match whisper.encoder.embedding_length={}", hidden, m.encoder_embedding_length));
        })
        .refuse_if(runtime.resolved_tensor_count == 0, [&] {
            return E::unsupported("encoder.tensor_materialization", fmt::format("materialization seam '{}' resolved no tensors", runtime.materialization_seam));
        })
        .refuse_if(m.encoder_block_count == 0, [] { return E::input_shape("encoder_layers must be > 0"); })
        .refuse_if(m.encoder_block_count != layout.layers.size(), [&] { return E::layer_count(m.encoder_block_count, layout.layers.size()); });
    WhisperEncoderPlan plan;
    plan.layers.reserve(layout.layers.size());
    for (std::uint64_t i = 0; i < layout.layers.size() && bound; ++i) {
        // Positions are fixed: 0 and 1 are the attention norm, 2 to 5 the q, k, v and out
        // projections, 6 and 7 the final norm, 8 and 9 the two MLP weights.
        const auto& t = layout.layers[i].tensors;
        const std::string loc = fmt::format("encoder.layer[{}]", i);
        EncoderLayerPlan lp;
        lp.self_attn_layer_norm = bound.take([&] { return bind_whisper_layer_norm_pair(loc, "self_attn_layer_norm", &t[0], &t[1], hidden); });
        // The pairs point into `lp`, so it must not be moved before the loop below has filled
        // them.
        const std::array<std::pair<const char*, LinearProjectionBinding*>, 4> attn{
            {{"self_attn.q_proj.weight", &lp.q_proj},
             {"self_attn.k_proj.weight", &lp.k_proj},
             {"self_attn.v_proj.weight", &lp.v_proj},
             {"self_attn.out_proj.weight", &lp.out_proj}}};
        for (std::size_t k = 0; k < attn.size(); ++k) {
            *attn[k].second = bound.take([&] {
                // k = 0 to 3 reads t[2] to t[5]. Only out_proj has its output width fixed, because
                // its result goes back to the model width; the others take theirs from the tensor.
                return bind_whisper_linear_projection(loc, attn[k].first, &t[2 + k], hidden, k == 3 ? std::optional(hidden) : std::nullopt);
            });
        }
        lp.final_layer_norm = bound.take([&] { return bind_whisper_layer_norm_pair(loc, "final_layer_norm", &t[6], &t[7], hidden); });
        lp.fc1 = bound.take([&] { return bind_whisper_linear_projection(loc, "fc1.weight", &t[8], hidden, std::nullopt); });
        // fc1 must be bound first: its output width, read from the tensor, is the input width
        // asked of fc2. With hidden 384 and fc1 stored as [384, 1536] input-output, fc2 must take
        // 1536 and give back 384.
        lp.fc2 = bound.take([&] { return bind_whisper_linear_projection(loc, "fc2.weight", &t[9], lp.fc1.output_dim, hidden); });
        lp.layer_index = i;
        // The layer is pushed even if a bind above was refused; the held refusal then ends the
        // loop and is returned in place of the plan.
        plan.layers.push_back(std::move(lp));
    }
    plan.final_norm = bound.take([&] { return bind_whisper_layer_norm_pair("encoder", "layer_norm", &layout.layer_norm_weight, &layout.layer_norm_bias, hidden); });
    plan.primitives = whisper_encoder_primitive_names();
    plan.frames = frames;
    plan.hidden_size = hidden;
    return std::move(bound).result(std::move(plan));
}

}  // namespace

// Settles the orientation first, then the widths. A declared layout decides alone; an undeclared
// one is worked out from the dimension equal to input_dim. For input_dim 384 and no layout, [384,
// 1536] is read as input-output and [1536, 384] as transposed, both with output_dim 1536.
std::expected<LinearProjectionBinding, WhisperDecoderBindingError> bind_whisper_linear_projection(
    const std::string& location, const std::string& role, const WhisperRuntimeTensorDescriptor* descriptor,
    std::uint64_t input_dim, std::optional<std::uint64_t> expected_output) {
    descriptor = present(descriptor);
    if (descriptor == nullptr) return std::unexpected(missing(location, role));
    const WhisperRuntimeTensorDescriptor& d = *descriptor;
    auto fail = [&](std::string reason) { return std::unexpected(bad_shape(location, role, d, std::move(reason))); };
    if (d.dims.size() != 2) return fail("expected rank-2 linear projection tensor");
    const std::uint64_t d0 = d.dims[0], d1 = d.dims[1];
    const RuntimeLinearWeightLayout layout = d.linear_layout;
    using enum RuntimeLinearWeightLayout;
    // Both dimensions match, so the sizes cannot tell a matrix from its transpose, and a wrong
    // guess would pass the size checks below.
    if (layout == Unknown && d0 == input_dim && d1 == input_dim) {
        return fail(fmt::format("ambiguous square projection requires runtime_linear_weight_layout metadata for input_dim={}", input_dim));
    }
    // Without a declared layout, the dimension that matches the input says which way it is stored.
    const bool transposed = layout == OutputInput || (layout == Unknown && d0 != input_dim);
    const std::uint64_t stored_input = transposed ? d1 : d0;
    if (stored_input != input_dim && layout == Unknown) return fail(fmt::format("expected one dimension to match input_dim={}", input_dim));
    if (stored_input != input_dim) {
        return fail(fmt::format("prepared {} projection input_dim={} does not match expected {}", transposed ? "output-input" : "input-output",
                                stored_input, input_dim));
    }
    // dims keeps the stored order, while input_dim and output_dim go by meaning; `transposed`
    // tells the user of the weight that the output comes first in storage.
    const LinearProjectionBinding b{d.name, {d0, d1}, d.element_count, layout, input_dim, transposed ? d0 : d1, transposed};
    if (expected_output && b.output_dim != *expected_output) {
        return fail(fmt::format("projection output_dim={} does not match expected {}", b.output_dim, *expected_output));
    }
    return b;
}

std::expected<WhisperEncoderPlan, WhisperExecutorError> run_whisper_encoder_plan(const WhisperTracer& tracer,
                                                                                const MaterializedWhisperRuntime& runtime,
                                                                                std::uint64_t frames,
                                                                                std::uint64_t hidden_size) {
    return run_traced_stage(tracer, "encoder_plan", [&]() -> std::expected<WhisperEncoderPlan, WhisperExecutorError> {
        // The translation runs inside the traced stage, so the stage's own result already carries
        // the executor's error.
        return transform_error(build_plan(runtime, frames, hidden_size), [](const WhisperDecoderBindingError& e) { return plan_error(e); });
    });
}

}  // namespace vestral::models::whisper
