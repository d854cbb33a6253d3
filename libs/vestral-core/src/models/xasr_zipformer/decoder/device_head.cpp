#include "models/xasr_zipformer/decoder/device_head.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/xasr_zipformer/decoder/stateless_decoder.h"
#include "nn/labelled.h"
#include "registry/env_switch.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;
using nn::at;

namespace {

constexpr std::uint64_t kHeadNodes = 64;
constexpr std::uint64_t kOutputDownsampling = 4;  // encoder frames per decode_chunk_len rows

std::string failed_at(const LabelledGraphError& e) { return fmt::format("xasr device head GGML backend failed at {}: {}", e.label, e.error.to_string()); }

std::expected<PersistentGraphSession, std::string> open_session(GgmlGraphRunner& runner) {
    auto session = open_persistent_graph_context(runner, graph_context_bytes(kHeadNodes), kHeadNodes, false);
    if (!session) return std::unexpected(session.error().to_string());
    return std::move(*session);
}

// relu(grouped conv over the whole context) projected: the decoder vector into the resident projection.
std::expected<void, LabelledGraphError> context_graph(RunnerGraph& g, const XasrBoundTensors& bound, ggml_tensor* ids, ggml_tensor* projection,
                                                      std::uint64_t k, std::uint64_t d) {
    const std::uint64_t w = d / kXasrDecoderConvGroups;
    VESTRAL_NN_STEP(embedding, bound("decoder.embedding.weight"));
    VESTRAL_NN_STEP(conv, bound("decoder.conv.weight"));
    VESTRAL_NN_STEP(proj_w, bound("joiner.decoder_proj.weight"));
    VESTRAL_NN_STEP(proj_b, bound("joiner.decoder_proj.bias"));
    VESTRAL_NN_STEP(rows, at("xasr_head_context_rows", checked_get_rows(g, *embedding, ids)));                 // [D, K]
    VESTRAL_NN_STEP(turned, at("xasr_head_context_rows", checked_transpose(g, rows->tensor)));
    VESTRAL_NN_STEP(channels, at("xasr_head_context_rows", checked_cont(g, turned->tensor)));                  // [K, D]
    VESTRAL_NN_STEP(x, at("xasr_head_decoder_conv", checked_reshape_3d(g, channels->tensor, k * w, 1, kXasrDecoderConvGroups)));
    VESTRAL_NN_STEP(kernel, at("xasr_head_decoder_conv", checked_reshape_3d(g, *conv, k * w, w, kXasrDecoderConvGroups)));
    VESTRAL_NN_STEP(y, at("xasr_head_decoder_conv", checked_mul_mat(g, kernel->tensor, x->tensor, true)));    // [W, 1, G]
    VESTRAL_NN_STEP(flat, at("xasr_head_decoder_conv", checked_reshape_1d(g, y->tensor, d)));
    VESTRAL_NN_STEP(vector, at("xasr_head_decoder_relu", checked_relu(g, flat->tensor)));
    VESTRAL_NN_STEP(p, xasr_linear(g, *proj_w, vector->tensor, *proj_b, "xasr_head_decoder_proj"));
    VESTRAL_NN_STEP(kept, at("xasr_head_decoder_projection", checked_cpy(g, p->tensor, projection)));
    if (auto ok = mark_side_effect_root_plain(g, kept->tensor); !ok) return std::unexpected(LabelledGraphError{"xasr_head_decoder_projection", ok.error()});
    return {};
}

// tanh(encoder projection of each frame + the resident projection), then the vocabulary linear.
Labelled<TensorHandle> joiner_graph(RunnerGraph& g, const XasrBoundTensors& bound, ggml_tensor* frames, ggml_tensor* projection) {
    VESTRAL_NN_STEP(enc_w, bound("joiner.encoder_proj.weight"));
    VESTRAL_NN_STEP(enc_b, bound("joiner.encoder_proj.bias"));
    VESTRAL_NN_STEP(out_w, bound("joiner.output_linear.weight"));
    VESTRAL_NN_STEP(out_b, bound("joiner.output_linear.bias"));
    VESTRAL_NN_STEP(e, xasr_linear(g, *enc_w, frames, *enc_b, "xasr_head_encoder_proj"));
    VESTRAL_NN_STEP(sum, at("xasr_head_joiner_sum", checked_add(g, e->tensor, projection)));
    VESTRAL_NN_STEP(h, at("xasr_head_joiner_tanh", checked_tanh(g, sum->tensor)));
    return xasr_linear(g, *out_w, h->tensor, *out_b, "xasr_head_output");
}

std::expected<XasrHeadJoiner, std::string> build_joiner(XasrEncoderRuntime& encoder, ggml_tensor* projection, std::uint64_t width, std::uint64_t count,
                                                        const char* name) {
    auto session = open_session(*encoder.runner);
    if (!session) return std::unexpected(std::move(session.error()));
    XasrHeadJoiner joiner{std::move(*session), nullptr, nullptr, count};
    RunnerGraph& g = joiner.session.graph();
    auto frames = runner_new_tensor_2d_f32(g, width, count, name);
    if (!frames) return std::unexpected(failed_at({name, frames.error()}));
    ggml_set_input(frames->tensor);
    auto logits = joiner_graph(g, XasrBoundTensors{*encoder.loaded}, frames->tensor, projection);
    if (!logits) return std::unexpected(failed_at(logits.error()));
    if (auto ok = checked_set_output(g, logits->tensor); !ok) return std::unexpected(failed_at({"xasr_head_logits", ok.error()}));
    ggml_tensor* outputs[] = {logits->tensor};
    if (auto ok = allocate_runner_graph(g, outputs); !ok) return std::unexpected(failed_at({"xasr_head_prepare", ok.error()}));
    joiner.frames = frames->tensor;
    joiner.logits = logits->tensor;
    return joiner;
}

std::expected<std::vector<float>, std::string> run_joiner(XasrHeadJoiner& joiner, std::uint64_t vocab) {
    auto logits = compute_graph_output(joiner.session.graph(), joiner.logits, vocab * joiner.count);
    if (!logits) return std::unexpected(failed_at({"xasr_head_joiner_compute", logits.error()}));
    return std::move(logits->values);
}

}  // namespace

bool xasr_speculative_blank_batch_enabled(GraphBackendKind lane) {
    return lane == GraphBackendKind::Gpu && registry::read_env_switch(registry::kXasrSpeculativeBlankBatch) != registry::SwitchValue::Off;
}

std::expected<XasrDeviceHead, std::string> build_xasr_device_head(XasrEncoderRuntime& encoder, const XasrZipformerMetadata& m, bool speculative) {
    if (!encoder.runner || !encoder.loaded) return std::unexpected(std::string("xasr device head requires the encoder's runner and weights"));
    const std::uint64_t d = m.joiner_dim, k = m.decoder_context_size;
    const std::uint64_t width = m.encoder_dims.empty() ? d : m.max_encoder_dim();
    auto arena = create_static_tensor_arena_context(*encoder.runner, graph_context_bytes(1));
    if (!arena) return std::unexpected(arena.error().to_string());
    XasrDeviceHead head{std::move(*arena)};
    auto projection = arena_new_tensor_1d_f32(head.arena, d, "xasr_head_decoder_projection");
    if (!projection) return std::unexpected(projection.error().to_string());
    head.projection = *projection;
    if (auto ok = allocate_static_arena_tensor(head.arena); !ok) return std::unexpected(ok.error().to_string());
    if (auto ok = upload_static_f32(head.arena, head.projection, std::vector<float>(d, 0.0f), "xasr_head_decoder_projection"); !ok) {
        return std::unexpected(ok.error().to_string());
    }
    auto session = open_session(*encoder.runner);
    if (!session) return std::unexpected(std::move(session.error()));
    head.context_graph.emplace(std::move(*session));
    RunnerGraph& g = head.context_graph->graph();
    auto ids = runner_new_tensor_1d_i32(g, k, "xasr_head_context");
    if (!ids) return std::unexpected(failed_at({"xasr_head_context", ids.error()}));
    ggml_set_input(ids->tensor);
    head.context = ids->tensor;
    if (auto ok = context_graph(g, XasrBoundTensors{*encoder.loaded}, ids->tensor, head.projection, k, d); !ok) return std::unexpected(failed_at(ok.error()));
    if (auto ok = prepare_side_effect_graph(g); !ok) return std::unexpected(failed_at({"xasr_head_context_prepare", ok.error()}));
    auto frame = build_joiner(encoder, head.projection, width, 1, "xasr_head_encoder_frame");
    if (!frame) return std::unexpected(std::move(frame.error()));
    head.frame.emplace(std::move(*frame));
    if (speculative) {
        const std::uint64_t chunk = m.decode_chunk_len;
        if (chunk % kOutputDownsampling != 0) {
            return std::unexpected(fmt::format("xasr decode chunk length {} is not divisible by output downsampling factor {}", chunk, kOutputDownsampling));
        }
        if (chunk == 0) return std::unexpected(std::string("xasr speculative blank batch requires at least one frame"));
        auto batch = build_joiner(encoder, head.projection, width, chunk / kOutputDownsampling, "xasr_head_speculative_encoder_frames");
        if (!batch) return std::unexpected(std::move(batch.error()));
        head.speculative.emplace(std::move(*batch));
    }
    head.context_size = k;
    head.joiner_dim = d;
    head.encoder_width = width;
    head.vocab = m.vocab_size;
    head.blank_id = m.blank_id;
    return head;
}

std::expected<void, std::string> project_xasr_head_context(XasrDeviceHead& head, std::span<const std::uint32_t> context) {
    if (context.size() != head.context_size) return std::unexpected(fmt::format("xasr device head context has {} tokens, expected {}", context.size(), head.context_size));
    std::vector<std::int32_t> ids;
    for (std::uint32_t id : context) {
        if (id >= head.vocab) return std::unexpected(fmt::format("xasr device head token {} exceeds vocab {}", id, head.vocab));
        if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::unexpected(fmt::format("xasr device head token {} exceeds i32", id));
        ids.push_back(static_cast<std::int32_t>(id));
    }
    RunnerGraph& g = head.context_graph->graph();
    if (auto ok = upload_i32_input(g, head.context, ids, "xasr_head_context"); !ok) return std::unexpected(ok.error().to_string());
    if (auto ok = compute_side_effect_graph(g); !ok) return std::unexpected(failed_at({"xasr_head_context_compute", ok.error()}));
    return {};
}

std::expected<void, std::string> upload_xasr_head_frame(XasrDeviceHead& head, std::span<const float> frame) {
    if (frame.size() != head.encoder_width) {
        return std::unexpected(fmt::format("xasr device head encoder frame has {} values, expected {}", frame.size(), head.encoder_width));
    }
    if (auto ok = upload_f32_input(head.frame->session.graph(), head.frame->frames, frame, "xasr_head_encoder_frame"); !ok) {
        return std::unexpected(ok.error().to_string());
    }
    return {};
}

std::expected<std::uint32_t, std::string> select_xasr_head_token(XasrDeviceHead& head) {
    head.selected.reset();
    auto logits = run_joiner(*head.frame, head.vocab);
    if (!logits) return std::unexpected(std::move(logits.error()));
    const std::optional<std::uint32_t> token = xasr_argmax_finite(*logits);
    if (!token) return std::unexpected(std::string("xasr device head produced no finite logits"));
    const float probability = xasr_token_probability(*logits, *token);
    if (!std::isfinite(probability)) return std::unexpected(std::string("xasr device head selected a non-finite probability"));
    head.selected = *token;
    head.probability = probability;
    return *token;
}

std::expected<float, std::string> xasr_head_probability(const XasrDeviceHead& head, std::uint32_t token) {
    if (head.selected != token) return std::unexpected(fmt::format("xasr device head probability requested for token {} before selection", token));
    return head.probability;
}

std::expected<std::optional<std::uint64_t>, std::string> speculate_xasr_blank_prefix(XasrDeviceHead& head, std::optional<std::span<const std::uint32_t>> context,
                                                                                    std::span<const float> frames, std::uint64_t remaining,
                                                                                    std::uint64_t width) {
    if (!head.speculative || remaining < head.speculative->count || width != head.encoder_width) return std::nullopt;
    if (context) {
        if (auto ok = project_xasr_head_context(head, *context); !ok) return std::unexpected(std::move(ok.error()));
    }
    XasrHeadJoiner& batch = *head.speculative;
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(width, batch.count, &values) || frames.size() < values) return std::unexpected(std::string("xasr speculative frame shape overflowed"));
    if (head.vocab == 0) return std::unexpected(std::string("xasr speculative device head requires a non-empty vocabulary"));
    if (auto ok = upload_f32_input(batch.session.graph(), batch.frames, frames.first(values), "xasr_head_speculative_encoder_frames"); !ok) {
        return std::unexpected(ok.error().to_string());
    }
    auto logits = run_joiner(batch, head.vocab);
    if (!logits) return std::unexpected(std::move(logits.error()));
    for (std::uint64_t j = 0; j < batch.count; ++j) {
        const auto token = xasr_argmax_finite(std::span(*logits).subspan(j * head.vocab, head.vocab));
        if (!token) return std::unexpected(fmt::format("xasr speculative device head produced no finite logits for frame {}", j));
        if (*token != head.blank_id) return j;
    }
    return batch.count;
}

}  // namespace vestral::models::xasr_zipformer
