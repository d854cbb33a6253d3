#include "models/parakeet_tdt/device_decoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"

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

std::expected<ggml_tensor*, GgmlCpuGraphError> loaded(const LoadedWeightSet& weights, const std::string& name) {
    ggml_tensor* t = weights.find(name);
    if (t == nullptr) return std::unexpected(graph_error::unsupported("parakeet-tdt device decoder is missing a verified loaded tensor"));
    return t;
}

struct LstmOut {
    ggml_tensor* h;
    ggml_tensor* c;
};

// One LSTM cell (gate rows i, f, g, o) on x with the layer's previous state.
std::expected<LstmOut, GgmlCpuGraphError> lstm_layer(RunnerGraph& g, const LoadedWeightSet& w, std::uint64_t l, std::uint64_t hidden,
                                                     ggml_tensor* x, ggml_tensor* h_prev, ggml_tensor* c_prev) {
    const auto name = [l](const char* part) { return fmt::format("dec.lstm.{}.{}", l, part); };
    TDT_TRY(w_ih, loaded(w, name("w_ih")));
    TDT_TRY(b_ih, loaded(w, name("b_ih")));
    TDT_TRY(w_hh, loaded(w, name("w_hh")));
    TDT_TRY(b_hh, loaded(w, name("b_hh")));
    TDT_TRY(in, checked_mul_mat(g, *w_ih, x, true));
    TDT_TRY(in_b, checked_add(g, in->tensor, *b_ih));
    TDT_TRY(rec, checked_mul_mat(g, *w_hh, h_prev, true));
    TDT_TRY(sum, checked_add(g, in_b->tensor, rec->tensor));
    TDT_TRY(gates, checked_add(g, sum->tensor, *b_hh));
    const std::uint64_t bytes = 4 * hidden;
    TDT_TRY(i_view, checked_view_1d(g, gates->tensor, hidden, 0));
    TDT_TRY(f_view, checked_view_1d(g, gates->tensor, hidden, bytes));
    TDT_TRY(g_view, checked_view_1d(g, gates->tensor, hidden, 2 * bytes));
    TDT_TRY(o_view, checked_view_1d(g, gates->tensor, hidden, 3 * bytes));
    TDT_TRY(i, checked_sigmoid(g, i_view->tensor));
    TDT_TRY(f, checked_sigmoid(g, f_view->tensor));
    TDT_TRY(cell, checked_tanh(g, g_view->tensor));
    TDT_TRY(o, checked_sigmoid(g, o_view->tensor));
    TDT_TRY(keep, checked_mul(g, f->tensor, c_prev));
    TDT_TRY(write, checked_mul(g, i->tensor, cell->tensor));
    TDT_TRY(c_new, checked_add(g, keep->tensor, write->tensor));
    TDT_TRY(c_act, checked_tanh(g, c_new->tensor));
    TDT_TRY(h_new, checked_mul(g, o->tensor, c_act->tensor));
    return LstmOut{h_new->tensor, c_new->tensor};
}

std::expected<ggml_tensor*, GgmlCpuGraphError> embedded_token(RunnerGraph& g, const LoadedWeightSet& w, ParakeetTdtDeviceDecoder& d) {
    TDT_TRY(token, runner_new_tensor_1d_i32(g, 1, "parakeet_tdt_predictor_token"));
    ggml_set_input(token->tensor);
    d.token = token->tensor;
    TDT_TRY(embed, loaded(w, "dec.embed.weight"));
    TDT_TRY(x, checked_get_rows(g, *embed, token->tensor));
    return x->tensor;
}

std::expected<ggml_tensor*, GgmlCpuGraphError> projected(RunnerGraph& g, const LoadedWeightSet& w, ggml_tensor* h) {
    TDT_TRY(weight, loaded(w, "joint.pred.weight"));
    TDT_TRY(bias, loaded(w, "joint.pred.bias"));
    TDT_TRY(proj, checked_mul_mat(g, *weight, h, true));
    TDT_TRY(out, checked_add(g, proj->tensor, *bias));
    return out->tensor;
}

std::expected<ggml_tensor*, GgmlCpuGraphError> joint_logits(RunnerGraph& g, const LoadedWeightSet& w, ggml_tensor* enc, ggml_tensor* pred) {
    TDT_TRY(weight, loaded(w, "joint.out.weight"));
    TDT_TRY(bias, loaded(w, "joint.out.bias"));
    TDT_TRY(sum, checked_add(g, enc, pred));
    TDT_TRY(hidden, checked_relu(g, sum->tensor));
    TDT_TRY(out, checked_mul_mat(g, *weight, hidden->tensor, true));
    TDT_TRY(logits, checked_add(g, out->tensor, *bias));
    return logits->tensor;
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
    RunnerGraph& g = d.predictor->graph();
    TDT_TRY(x0, embedded_token(g, w, d));
    ggml_tensor* x = *x0;
    for (std::uint64_t l = 0; l < layers; ++l) {
        TDT_TRY(out, lstm_layer(g, w, l, hidden, x, d.h_state[l], d.c_state[l]));
        TDT_TRY(h_copy, checked_cpy(g, out->h, d.h_state[l]));
        if (auto ok = mark_side_effect_root_plain(g, h_copy->tensor); !ok) return ok;
        TDT_TRY(c_copy, checked_cpy(g, out->c, d.c_state[l]));
        if (auto ok = mark_side_effect_root_plain(g, c_copy->tensor); !ok) return ok;
        x = out->h;
    }
    TDT_TRY(proj, projected(g, w, x));
    TDT_TRY(proj_copy, checked_cpy(g, *proj, d.projection_state));
    if (auto ok = mark_side_effect_root_plain(g, proj_copy->tensor); !ok) return ok;
    if (auto ok = prepare_side_effect_graph(g); !ok) return ok;

    TDT_TRY(joint_session, check_persistent_graph_capacity(runner, kJointNodes));
    d.joint.emplace(std::move(*joint_session));
    RunnerGraph& j = d.joint->graph();
    TDT_TRY(enc, runner_new_tensor_1d(j, width, "parakeet_tdt_joint_encoder"));
    ggml_set_input(enc->tensor);
    d.joint_encoder = enc->tensor;
    TDT_TRY(logits, joint_logits(j, w, enc->tensor, d.projection_state));
    d.logits_out = *logits;
    if (auto ok = checked_set_output(j, d.logits_out); !ok) return ok;
    ggml_tensor* const outputs[] = {d.logits_out};
    return allocate_runner_graph(j, outputs);
}

GraphResult build_host_state(GgmlGraphRunner& runner, const LoadedWeightSet& w, std::uint64_t layers, ParakeetTdtDeviceDecoder& d) {
    const std::uint64_t hidden = d.pred_hidden, width = d.joint_hidden;
    TDT_TRY(session, check_persistent_graph_capacity(runner, 32 * layers + 32));
    d.predictor.emplace(std::move(*session));
    RunnerGraph& g = d.predictor->graph();
    TDT_TRY(x0, embedded_token(g, w, d));
    ggml_tensor* x = *x0;
    for (std::uint64_t l = 0; l < layers; ++l) {
        TDT_TRY(h, runner_new_tensor_1d(g, hidden, "parakeet_tdt_predictor_h"));
        TDT_TRY(c, runner_new_tensor_1d(g, hidden, "parakeet_tdt_predictor_c"));
        ggml_set_input(h->tensor);
        ggml_set_input(c->tensor);
        TDT_TRY(out, lstm_layer(g, w, l, hidden, x, h->tensor, c->tensor));
        d.h_in.push_back(h->tensor);
        d.c_in.push_back(c->tensor);
        d.h_out.push_back(out->h);
        d.c_out.push_back(out->c);
        x = out->h;
    }
    TDT_TRY(proj, projected(g, w, x));
    d.projection_out = *proj;
    std::vector<ggml_tensor*> outputs{d.projection_out};
    outputs.insert(outputs.end(), d.h_out.begin(), d.h_out.end());
    outputs.insert(outputs.end(), d.c_out.begin(), d.c_out.end());
    for (ggml_tensor* t : outputs) {
        if (auto ok = checked_set_output(g, t); !ok) return ok;
    }
    if (auto ok = allocate_runner_graph(g, outputs); !ok) return ok;

    TDT_TRY(joint_session, check_persistent_graph_capacity(runner, kJointNodes));
    d.joint.emplace(std::move(*joint_session));
    RunnerGraph& j = d.joint->graph();
    TDT_TRY(enc, runner_new_tensor_1d(j, width, "parakeet_tdt_joint_encoder"));
    TDT_TRY(pred, runner_new_tensor_1d(j, width, "parakeet_tdt_joint_predictor"));
    ggml_set_input(enc->tensor);
    ggml_set_input(pred->tensor);
    d.joint_encoder = enc->tensor;
    d.joint_predictor = pred->tensor;
    TDT_TRY(logits, joint_logits(j, w, enc->tensor, pred->tensor));
    d.logits_out = *logits;
    if (auto ok = checked_set_output(j, d.logits_out); !ok) return ok;
    ggml_tensor* const joint_outputs[] = {d.logits_out};
    if (auto ok = allocate_runner_graph(j, joint_outputs); !ok) return ok;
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
