#include "models/parakeet_tdt/device_decoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/lstm.h"

namespace vestral::models::parakeet_tdt {

namespace {

using namespace ggml_runtime;
using GraphResult = std::expected<void, GgmlCpuGraphError>;

constexpr std::uint64_t kJointNodes = 32;
constexpr std::uint64_t kRefBytes = sizeof(ggml_tensor*);
constexpr std::uint64_t kHandleBytes = sizeof(ggml_tensor*);
constexpr std::uint64_t kVecBytes = sizeof(std::vector<float>);

#define TDT_TRY(var, expr)                                  \
    auto var = (expr);                                      \
    if (!var) return std::unexpected(std::move(var.error()))

// Callers see the graph error alone.
constexpr const char* kGraph = "parakeet_tdt_device_decoder";

ggml_tensor* loaded(GraphBuilder& b, const LoadedWeightSet& weights, const std::string& name) {
    ggml_tensor* t = weights.find(name);
    if (t == nullptr) b.refuse(kGraph, "parakeet-tdt device decoder is missing a verified loaded tensor");
    return t;
}

nn::LstmWeights lstm_weights(GraphBuilder& b, const LoadedWeightSet& w, std::uint64_t l) {
    const auto name = [l](const char* part) { return fmt::format("dec.lstm.{}.{}", l, part); };
    return {loaded(b, w, name("w_ih")), loaded(b, w, name("b_ih")), loaded(b, w, name("w_hh")), loaded(b, w, name("b_hh"))};
}

ggml_tensor* embedded_token(GraphBuilder& b, const LoadedWeightSet& w, ParakeetTdtDeviceDecoder& d) {
    d.token = b.new_input(GGML_TYPE_I32, {1}, "parakeet_tdt_predictor_token", kGraph);
    return b.get_rows(loaded(b, w, "dec.embed.weight"), d.token, kGraph);
}

ggml_tensor* projected(GraphBuilder& b, const LoadedWeightSet& w, ggml_tensor* h) {
    ggml_tensor* weight = loaded(b, w, "joint.pred.weight");
    ggml_tensor* bias = loaded(b, w, "joint.pred.bias");
    return b.add(b.mul_mat(weight, h, kGraph, true), bias, kGraph);
}

ggml_tensor* joint_logits(GraphBuilder& b, const LoadedWeightSet& w, ggml_tensor* enc, ggml_tensor* pred) {
    ggml_tensor* weight = loaded(b, w, "joint.out.weight");
    ggml_tensor* bias = loaded(b, w, "joint.out.bias");
    ggml_tensor* hidden = b.relu(b.add(enc, pred, kGraph), kGraph);
    return b.add(b.mul_mat(weight, hidden, kGraph, true), bias, kGraph);
}

GraphResult bare(const GraphBuilder& b) {
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return {};
}

GraphResult build_resident(GgmlGraphRunner& runner, const LoadedWeightSet& w, std::uint64_t layers, ParakeetTdtDeviceDecoder& d) {
    const std::uint64_t hidden = d.pred_hidden, width = d.joint_hidden;
    TDT_TRY(arena, create_static_tensor_arena_context(runner, graph_context_bytes(2 * layers + 1)));
    d.arena.emplace(std::move(*arena));
    for (std::uint64_t l = 0; l < layers; ++l) {
        TDT_TRY(h, arena_new_tensor_1d_f32(*d.arena, hidden, "parakeet_tdt_resident_predictor_h"));
        TDT_TRY(c, arena_new_tensor_1d_f32(*d.arena, hidden, "parakeet_tdt_resident_predictor_c"));
        d.h_state.push_back(*h);
        d.c_state.push_back(*c);
    }
    TDT_TRY(proj_state, arena_new_tensor_1d_f32(*d.arena, width, "parakeet_tdt_resident_predictor_projection"));
    d.projection_state = *proj_state;
    if (auto ok = allocate_static_arena_tensor(*d.arena); !ok) return ok;
    d.zeros.assign(std::max(hidden, width), 0.0f);
    for (const auto* list : {&d.h_state, &d.c_state}) {
        for (ggml_tensor* t : *list) {
            if (auto ok = upload_arena_tensor_bytes(t, d.zeros.data(), 0, 4 * hidden, "parakeet_tdt_resident_predictor_state", false); !ok) {
                return std::unexpected(ok.error());
            }
        }
    }
    if (auto ok = upload_static_f32(*d.arena, d.projection_state, std::span<const float>(d.zeros).first(width),
                                    "parakeet_tdt_resident_predictor_projection");
        !ok) {
        return std::unexpected(ok.error());
    }

    TDT_TRY(session, check_persistent_graph_capacity(runner, 40 * layers + 32));
    d.predictor.emplace(std::move(*session));
    GraphBuilder b(d.predictor->graph());
    ggml_tensor* x = embedded_token(b, w, d);
    for (std::uint64_t l = 0; l < layers; ++l) {
        const nn::LstmState out = nn::lstm_step(b, x, {d.h_state[l], d.c_state[l]}, lstm_weights(b, w, l), hidden, kGraph);
        b.expand_first(b.cpy(out.h, d.h_state[l], kGraph), kGraph);
        b.expand_first(b.cpy(out.c, d.c_state[l], kGraph), kGraph);
        x = out.h;
    }
    b.expand_first(b.cpy(projected(b, w, x), d.projection_state, kGraph), kGraph);
    b.check(kGraph, [](RunnerGraph& g) { return prepare_side_effect_graph(g); });
    if (auto ok = bare(b); !ok) return ok;

    TDT_TRY(joint_session, check_persistent_graph_capacity(runner, kJointNodes));
    d.joint.emplace(std::move(*joint_session));
    GraphBuilder jb(d.joint->graph());
    d.joint_encoder = jb.new_input(GGML_TYPE_F32, {width}, "parakeet_tdt_joint_encoder", kGraph);
    d.logits_out = joint_logits(jb, w, d.joint_encoder, d.projection_state);
    jb.set_output(d.logits_out, kGraph);
    if (auto ok = bare(jb); !ok) return ok;
    ggml_tensor* const outputs[] = {d.logits_out};
    return allocate_runner_graph(d.joint->graph(), outputs);
}

GraphResult build_host_state(GgmlGraphRunner& runner, const LoadedWeightSet& w, std::uint64_t layers, ParakeetTdtDeviceDecoder& d) {
    const std::uint64_t hidden = d.pred_hidden, width = d.joint_hidden;
    TDT_TRY(session, check_persistent_graph_capacity(runner, 32 * layers + 32));
    d.predictor.emplace(std::move(*session));
    GraphBuilder b(d.predictor->graph());
    ggml_tensor* x = embedded_token(b, w, d);
    for (std::uint64_t l = 0; l < layers; ++l) {
        ggml_tensor* h = b.new_input(GGML_TYPE_F32, {hidden}, "parakeet_tdt_predictor_h", kGraph);
        ggml_tensor* c = b.new_input(GGML_TYPE_F32, {hidden}, "parakeet_tdt_predictor_c", kGraph);
        const nn::LstmState out = nn::lstm_step(b, x, {h, c}, lstm_weights(b, w, l), hidden, kGraph);
        d.h_in.push_back(h);
        d.c_in.push_back(c);
        d.h_out.push_back(out.h);
        d.c_out.push_back(out.c);
        x = out.h;
    }
    d.projection_out = projected(b, w, x);
    std::vector<ggml_tensor*> outputs{d.projection_out};
    outputs.insert(outputs.end(), d.h_out.begin(), d.h_out.end());
    outputs.insert(outputs.end(), d.c_out.begin(), d.c_out.end());
    for (ggml_tensor* t : outputs) b.set_output(t, kGraph);
    if (auto ok = bare(b); !ok) return ok;
    if (auto ok = allocate_runner_graph(d.predictor->graph(), outputs); !ok) return ok;

    TDT_TRY(joint_session, check_persistent_graph_capacity(runner, kJointNodes));
    d.joint.emplace(std::move(*joint_session));
    GraphBuilder jb(d.joint->graph());
    d.joint_encoder = jb.new_input(GGML_TYPE_F32, {width}, "parakeet_tdt_joint_encoder", kGraph);
    d.joint_predictor = jb.new_input(GGML_TYPE_F32, {width}, "parakeet_tdt_joint_predictor", kGraph);
    d.logits_out = joint_logits(jb, w, d.joint_encoder, d.joint_predictor);
    jb.set_output(d.logits_out, kGraph);
    if (auto ok = bare(jb); !ok) return ok;
    ggml_tensor* const joint_outputs[] = {d.logits_out};
    if (auto ok = allocate_runner_graph(d.joint->graph(), joint_outputs); !ok) return ok;
    d.h.assign(layers, std::vector<float>(hidden, 0.0f));
    d.c.assign(layers, std::vector<float>(hidden, 0.0f));
    d.projection.assign(width, 0.0f);
    return {};
}

// Checked a·b and a+b for the byte figures, the text naming the step.
std::expected<std::uint64_t, std::string> times(std::uint64_t a, std::uint64_t b, const char* text) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::unexpected(std::string(text));
    return out;
}
std::expected<std::uint64_t, std::string> plus(std::uint64_t a, std::uint64_t b, const char* text) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::unexpected(std::string(text));
    return out;
}

}  // namespace

std::expected<ParakeetTdtDeviceDecoder, GgmlCpuGraphError> build_tdt_device_decoder(GgmlGraphRunner& runner, const LoadedWeightSet& weights,
                                                                                   const parakeet::ParakeetTdtRuntimeConfig& config,
                                                                                   bool resident) {
    ParakeetTdtDeviceDecoder d;
    d.resident = resident;
    d.pred_hidden = config.pred_hidden;
    d.joint_hidden = config.joint_hidden;
    const std::uint64_t layers = config.pred_layers;
    std::uint64_t gate = 0, nodes = 0;
    if (__builtin_mul_overflow(config.pred_hidden, std::uint64_t{4}, &gate)) {
        return std::unexpected(graph_error::unsupported("parakeet-tdt predictor gate width overflowed"));
    }
    if (__builtin_mul_overflow(layers, std::uint64_t{40}, &nodes) || layers > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        return std::unexpected(graph_error::simple(GraphErrorKind::NodeCapacityNotPositive));
    }
    if (config.pred_hidden == 0 || config.joint_hidden == 0) return std::unexpected(graph_error::unsupported("tensor shape dimensions must be positive"));
    if (auto ok = resident ? build_resident(runner, weights, layers, d) : build_host_state(runner, weights, layers, d); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    std::uint64_t width = 0;
    if (__builtin_add_overflow(config.vocab_size, config.n_durations, &width)) {
        return std::unexpected(graph_error::unsupported("parakeet-tdt device decoder output width overflowed"));
    }
    d.logits.assign(width, 0.0f);
    return d;
}

std::expected<void, std::string> reset_device_predictor(ParakeetTdtDeviceDecoder& d, std::uint32_t token) {
    if (d.resident) {
        if (auto ok = allocate_static_arena_tensor(*d.arena); !ok) return std::unexpected(ok.error().to_string());
        for (const auto* list : {&d.h_state, &d.c_state}) {
            for (ggml_tensor* t : *list) {
                if (auto ok = upload_arena_tensor_bytes(t, d.zeros.data(), 0, 4 * d.pred_hidden, "parakeet_tdt_resident_predictor_reset", false);
                    !ok) {
                    return std::unexpected(ok.error().to_string());
                }
            }
        }
    } else {
        for (auto* list : {&d.h, &d.c}) {
            for (auto& v : *list) std::fill(v.begin(), v.end(), 0.0f);
        }
    }
    return advance_device_predictor(d, token);
}

std::expected<void, std::string> advance_device_predictor(ParakeetTdtDeviceDecoder& d, std::uint32_t token) {
    if (token > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(fmt::format("parakeet-tdt predictor token {} exceeds i32", token));
    }
    RunnerGraph& g = d.predictor->graph();
    const std::int32_t id = static_cast<std::int32_t>(token);
    if (auto ok = upload_i32_input(g, d.token, std::span<const std::int32_t>(&id, 1), "parakeet_tdt_predictor_token"); !ok) {
        return std::unexpected(ok.error().to_string());
    }
    if (d.resident) {
        if (auto ok = compute_side_effect_graph(g); !ok) return std::unexpected(ok.error().to_string());
        return {};
    }
    for (std::size_t l = 0; l < d.h_in.size(); ++l) {
        if (auto ok = upload_f32_input(g, d.h_in[l], d.h[l], "parakeet_tdt_predictor_h"); !ok) return std::unexpected(ok.error().to_string());
    }
    for (std::size_t l = 0; l < d.c_in.size(); ++l) {
        if (auto ok = upload_f32_input(g, d.c_in[l], d.c[l], "parakeet_tdt_predictor_c"); !ok) return std::unexpected(ok.error().to_string());
    }
    if (d.projection_out == nullptr) return std::unexpected(std::string("parakeet-tdt host predictor is missing projection output"));
    std::vector<OutputRequest> requests{{d.projection_out, d.joint_hidden}};
    for (ggml_tensor* t : d.h_out) requests.push_back({t, d.pred_hidden});
    for (ggml_tensor* t : d.c_out) requests.push_back({t, d.pred_hidden});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(computed.error().to_string());
    auto& values = computed->values;
    d.projection = std::move(values[0]);
    for (std::size_t l = 0; l < d.h.size(); ++l) {
        d.h[l] = std::move(values[1 + l]);
        d.c[l] = std::move(values[1 + d.h.size() + l]);
    }
    return {};
}

std::expected<std::span<const float>, std::string> device_joint_logits(ParakeetTdtDeviceDecoder& d, std::span<const float> frame) {
    if (frame.size() != d.joint_hidden) {
        return std::unexpected(fmt::format("parakeet-tdt joint encoder width {}, expected {}", frame.size(), d.joint_hidden));
    }
    RunnerGraph& g = d.joint->graph();
    if (auto ok = upload_f32_input(g, d.joint_encoder, frame, "parakeet_tdt_joint_encoder"); !ok) return std::unexpected(ok.error().to_string());
    if (d.joint_predictor != nullptr) {
        if (d.resident) return std::unexpected(std::string("parakeet-tdt resident predictor unexpectedly used a host joint input"));
        if (auto ok = upload_f32_input(g, d.joint_predictor, d.projection, "parakeet_tdt_joint_predictor"); !ok) {
            return std::unexpected(ok.error().to_string());
        }
    } else if (!d.resident) {
        return std::unexpected(std::string("parakeet-tdt host predictor unexpectedly used resident joint state"));
    }
    const OutputRequest request{d.logits_out, d.logits.size()};
    auto computed = compute_graph_outputs_f32(g, std::span<const OutputRequest>(&request, 1));
    if (!computed) return std::unexpected(computed.error().to_string());
    std::copy(computed->values[0].begin(), computed->values[0].end(), d.logits.begin());
    return std::span<const float>(d.logits);
}

std::expected<std::uint64_t, std::string> quote_tdt_device_decoder_bytes(const parakeet::ParakeetTdtRuntimeConfig& c, bool resident) {
    TDT_TRY(w, plus(c.vocab_size, c.n_durations, "parakeet-tdt device decoder output width overflowed"));
    const std::uint64_t layers = c.pred_layers;
    if (resident) {
        TDT_TRY(s, plus(*w, std::max(c.pred_hidden, c.joint_hidden), "parakeet-tdt resident host state size overflowed"));
        TDT_TRY(values, times(*s, 4, "parakeet-tdt resident host state bytes overflowed"));
        TDT_TRY(refs, times(2 * kRefBytes, layers, "parakeet-tdt resident state descriptor bytes overflowed"));
        return plus(*values, *refs, "parakeet-tdt resident device decoder retained bytes overflowed");
    }
    constexpr const char* kState = "parakeet-tdt device decoder state size overflowed";
    TDT_TRY(hl, times(c.pred_hidden, layers, kState));
    TDT_TRY(both, times(*hl, 2, kState));
    TDT_TRY(with_j, plus(*both, c.joint_hidden, kState));
    TDT_TRY(s, plus(*with_j, *w, kState));
    TDT_TRY(values, times(*s, 4, "parakeet-tdt device decoder state bytes overflowed"));
    TDT_TRY(descriptors, times(4 * kHandleBytes + 2 * kVecBytes, layers, "parakeet-tdt device decoder descriptor bytes overflowed"));
    return plus(*values, *descriptors, "parakeet-tdt device decoder retained bytes overflowed");
}

std::expected<std::uint64_t, std::string> measure_tdt_device_decoder_retained_bytes(const ParakeetTdtDeviceDecoder& d) {
    std::uint64_t state = 0;
    if (d.resident) {
        state = 4 * std::uint64_t{d.zeros.capacity()} + kRefBytes * (d.h_state.capacity() + d.c_state.capacity());
    } else {
        std::uint64_t floats = 0;
        for (const auto* list : {&d.h, &d.c}) {
            for (const auto& v : *list) {
                TDT_TRY(next, plus(floats, v.capacity(), "parakeet-tdt device state bytes overflowed"));
                floats = *next;
            }
        }
        TDT_TRY(value_bytes, times(floats, 4, "parakeet-tdt device state bytes overflowed"));
        TDT_TRY(with_projection, plus(*value_bytes, 4 * std::uint64_t{d.projection.capacity()}, "parakeet-tdt host predictor retained bytes overflowed"));
        TDT_TRY(total, plus(*with_projection, kVecBytes * (d.h.capacity() + d.c.capacity()), "parakeet-tdt host predictor retained bytes overflowed"));
        state = *total;
    }
    TDT_TRY(handles, plus(d.h_in.capacity() + d.c_in.capacity() + d.h_out.capacity(), d.c_out.capacity(), "parakeet-tdt device handle count overflowed"));
    TDT_TRY(handle_bytes, times(kHandleBytes, *handles, "parakeet-tdt device retained bytes overflowed"));
    TDT_TRY(with_state, plus(*handle_bytes, state, "parakeet-tdt device retained bytes overflowed"));
    return plus(*with_state, 4 * std::uint64_t{d.logits.capacity()}, "parakeet-tdt device retained bytes overflowed");
}

#undef TDT_TRY

}  // namespace vestral::models::parakeet_tdt
