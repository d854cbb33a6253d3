/*
 * Builds two ggml graphs, one for the recurrent predictor step and one for the joint, and runs
 * them a token or a frame at a time. A decoder comes from build_tdt_device_decoder, then
 * reset_device_predictor primes it with a token, device_joint_logits scores frames, and
 * advance_device_predictor follows each further token. In resident mode the predictor graph writes
 * h, c and the projection into arena tensors that the joint graph reads directly. In host mode
 * those values are downloaded after each step and uploaded again before the next use. The last two
 * functions count host bytes, before and after a build.
 */
#include "models/parakeet_tdt/device_decoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/lstm.h"

namespace vestral::models::parakeet_tdt {

namespace {

using namespace ggml_runtime;
using GraphResult = std::expected<void, GgmlCpuGraphError>;

// Node budget of the joint graph. It is a constant because the joint has the same shape for every
// config, while the predictor graphs add nodes per layer.
constexpr std::uint64_t kJointNodes = 32;
constexpr std::uint64_t kRefBytes = sizeof(ggml_tensor*);
constexpr std::uint64_t kHandleBytes = sizeof(ggml_tensor*);
constexpr std::uint64_t kVecBytes = sizeof(std::vector<float>);

// Callers see the graph error alone.
constexpr const char* kGraph = "parakeet_tdt_device_decoder";

// A name that is not found is recorded on the builder and null is returned. Callers pass the
// pointer on unchecked, so the failure surfaces only when the builder's status is read, as bare()
// does.
ggml_tensor* require_verified_loaded_tensor(GraphBuilder& b, const LoadedWeightSet& weights, const std::string& name) {
    ggml_tensor* t = weights.find(name);
    if (t == nullptr) b.refuse(kGraph, "parakeet-tdt device decoder is missing a verified loaded tensor");
    return t;
}

// The four tensors of layer l, looked up by pack name: layer 0 asks for "dec.lstm.0.w_ih", then
// b_ih, w_hh and b_hh. The braces fill nn::LstmWeights by position, so this order must match its
// fields.
nn::LstmWeights lstm_weights(GraphBuilder& b, const LoadedWeightSet& w, std::uint64_t l) {
    const auto named = [&](const char* part) { return require_verified_loaded_tensor(b, w, fmt::format("dec.lstm.{}.{}", l, part)); };
    return {named("w_ih"), named("b_ih"), named("w_hh"), named("b_hh")};
}

// Also stores the one-element i32 input in d.token, which advance_device_predictor fills before
// each compute. get_rows then picks that token's row of the embedding matrix as the first layer's
// input.
ggml_tensor* embedded_token(GraphBuilder& b, const LoadedWeightSet& w, ParakeetTdtDeviceDecoder& d) {
    d.token = b.new_input(GGML_TYPE_I32, {1}, "parakeet_tdt_predictor_token", kGraph);
    return b.get_rows(require_verified_loaded_tensor(b, w, "dec.embed.weight"), d.token, kGraph);
}

// Computes weight * h + bias, taking the last layer's h from the predictor's width to the joint's,
// so the result can be added to an encoder frame.
ggml_tensor* projected(GraphBuilder& b, const LoadedWeightSet& w, ggml_tensor* h) {
    ggml_tensor* weight = require_verified_loaded_tensor(b, w, "joint.pred.weight");
    ggml_tensor* bias = require_verified_loaded_tensor(b, w, "joint.pred.bias");
    return b.add(b.mul_mat(weight, h, kGraph, true), bias, kGraph);
}

// Computes weight * relu(enc + pred) + bias. Both inputs must already be joint_hidden wide; the
// result holds the token scores followed by the duration scores.
ggml_tensor* joint_logits(GraphBuilder& b, const LoadedWeightSet& w, ggml_tensor* enc, ggml_tensor* pred) {
    ggml_tensor* weight = require_verified_loaded_tensor(b, w, "joint.out.weight");
    ggml_tensor* bias = require_verified_loaded_tensor(b, w, "joint.out.bias");
    ggml_tensor* hidden = b.relu(b.add(enc, pred, kGraph), kGraph);
    return b.add(b.mul_mat(weight, hidden, kGraph, true), bias, kGraph);
}

// Zeroes the resident recurrent state in place.
template <class E>
void zero_state(ParakeetTdtDeviceDecoder& d, const char* name, FirstFailure<E>& f) {
    // Each tensor takes pred_hidden floats, so 640 units mean 2560 bytes. d.zeros must be filled
    // before this runs; it is at least pred_hidden long, which keeps the read within it.
    for (const auto* list : {&d.h_state, &d.c_state}) {
        for (ggml_tensor* t : *list) f.then([&] { return upload_arena_tensor_bytes(t, d.zeros.data(), 0, 4 * d.pred_hidden, name, false); });
    }
}

// Closes a build: the calls on a GraphBuilder are not checked one by one, so this is where a
// refused step turns into an error. Only the inner graph error is passed on.
GraphResult bare(const GraphBuilder& b) {
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return {};
}

// Opens a persistent graph of `nodes` into `slot`.
GraphResult open_graph(GgmlGraphRunner& runner, std::uint64_t nodes, std::optional<PersistentGraphSession>& slot) {
    // The slot is filled only when the session could be opened. Callers must test the result
    // before they dereference the slot to reach its graph.
    auto session = check_persistent_graph_capacity(runner, nodes);
    if (!session) return std::unexpected(std::move(session.error()));
    slot.emplace(std::move(*session));
    return {};
}

// The joint graph; the predictor's vector is `resident` on the device, or an input of its own.
GraphResult build_joint(GgmlGraphRunner& runner, const LoadedWeightSet& w, ParakeetTdtDeviceDecoder& d, ggml_tensor* resident) {
    if (auto ok = open_graph(runner, kJointNodes, d.joint); !ok) return ok;
    GraphBuilder b(d.joint->graph());
    d.joint_encoder = b.new_input(GGML_TYPE_F32, {d.joint_hidden}, "parakeet_tdt_joint_encoder", kGraph);
    // d.joint_predictor stays null in resident mode. device_joint_logits relies on that to decide
    // whether the host projection has to be uploaded.
    if (resident == nullptr) d.joint_predictor = b.new_input(GGML_TYPE_F32, {d.joint_hidden}, "parakeet_tdt_joint_predictor", kGraph);
    d.logits_out = joint_logits(b, w, d.joint_encoder, resident ? resident : d.joint_predictor);
    b.set_output(d.logits_out, kGraph);
    // The logits are the single output, passed as a span of one pointer. Allocation comes after
    // the output is marked and the graph is complete.
    b.check(kGraph, [&](RunnerGraph& g) { return allocate_runner_graph(g, {&d.logits_out, 1}); });
    return bare(b);
}

// Order matters here: declare the state tensors, allocate the arena, write zeros, then build the
// predictor graph on those tensors and last the joint graph that reads the projection.
GraphResult build_resident(GgmlGraphRunner& runner, const LoadedWeightSet& w, std::uint64_t layers, ParakeetTdtDeviceDecoder& d) {
    const std::uint64_t hidden = d.pred_hidden, width = d.joint_hidden;
    // Room for h and c of each layer plus one projection: two layers need 2 * 2 + 1 = 5 tensors.
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(2 * layers + 1));
    if (!arena) return std::unexpected(std::move(arena.error()));
    d.arena.emplace(std::move(*arena));
    FirstFailure<GgmlCpuGraphError> f;
    auto state = [&](std::uint64_t n, const char* name) { return f.take(arena_new_tensor_1d_f32(*d.arena, n, name)); };
    for (std::uint64_t l = 0; l < layers; ++l) {
        d.h_state.push_back(state(hidden, "parakeet_tdt_resident_predictor_h"));
        d.c_state.push_back(state(hidden, "parakeet_tdt_resident_predictor_c"));
    }
    d.projection_state = state(width, "parakeet_tdt_resident_predictor_projection");
    // Runs once all state tensors are declared and before the first upload, which needs storage
    // behind them.
    f.then([&] { return allocate_static_arena_tensor(*d.arena); });
    // One buffer serves both the h and c uploads and the projection upload, hence the larger of
    // the two widths. It is kept in the decoder because each reset uploads from it again.
    d.zeros.assign(std::max(hidden, width), 0.0f);
    zero_state(d, "parakeet_tdt_resident_predictor_state", f);
    f.then([&] {
        return upload_static_f32(*d.arena, d.projection_state, std::span<const float>(d.zeros).first(width), "parakeet_tdt_resident_predictor_projection");
    });
    // Two layers get a budget of 40 * 2 + 32 = 112 nodes. The host variant allows 32 per layer, as
    // it has no copies back into the state.
    f.then([&] { return open_graph(runner, 40 * layers + 32, d.predictor); });
    // Must come before the builder is made: d.predictor is empty if any step above failed.
    if (!f.ok()) return f.failure();
    GraphBuilder b(d.predictor->graph());
    ggml_tensor* x = embedded_token(b, w, d);
    for (std::uint64_t l = 0; l < layers; ++l) {
        const nn::LstmState out = nn::lstm_step(b, x, {d.h_state[l], d.c_state[l]}, lstm_weights(b, w, l), hidden, kGraph);
        // The new h and c go back into the tensors this step read, so the next compute continues
        // from them. Nothing later in the graph uses the copies, so they are expanded into it
        // explicitly; otherwise the state would not move on.
        b.expand_first(b.cpy(out.h, d.h_state[l], kGraph), kGraph);
        b.expand_first(b.cpy(out.c, d.c_state[l], kGraph), kGraph);
        // The next layer reads the fresh output of this one, not the state tensor.
        x = out.h;
    }
    // This is the link between the two graphs: the joint graph takes d.projection_state as its
    // predictor vector, so each predictor step changes what the next joint call sees.
    b.expand_first(b.cpy(projected(b, w, x), d.projection_state, kGraph), kGraph);
    // The graph is prepared for its writes alone; it has no output to download.
    b.check(kGraph, [](RunnerGraph& g) { return prepare_side_effect_graph(g); });
    if (auto ok = bare(b); !ok) return ok;
    return build_joint(runner, w, d, d.projection_state);
}

// Here h and c are plain graph inputs and outputs, and the vectors in the decoder are the real
// state between steps. The handle lists are filled in layer order, so index l means the same layer
// in h_in, c_in, h_out, c_out, h and c.
GraphResult build_host_state(GgmlGraphRunner& runner, const LoadedWeightSet& w, std::uint64_t layers, ParakeetTdtDeviceDecoder& d) {
    const std::uint64_t hidden = d.pred_hidden, width = d.joint_hidden;
    if (auto ok = open_graph(runner, 32 * layers + 32, d.predictor); !ok) return ok;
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
    // Projection first, then every h, then every c. The same order is used for the requests in
    // advance_device_predictor.
    std::vector<ggml_tensor*> outputs{d.projection_out};
    outputs.insert(outputs.end(), d.h_out.begin(), d.h_out.end());
    outputs.insert(outputs.end(), d.c_out.begin(), d.c_out.end());
    for (ggml_tensor* t : outputs) b.set_output(t, kGraph);
    // The allocation below works on the graph directly and not through the builder, so a failed
    // build has to be caught first.
    if (auto ok = bare(b); !ok) return ok;
    if (auto ok = allocate_runner_graph(d.predictor->graph(), outputs); !ok) return ok;
    if (auto ok = build_joint(runner, w, d, nullptr); !ok) return ok;
    // Sized to match the graph inputs they are uploaded to, one vector of pred_hidden floats per
    // layer. Zeros are the LSTM's starting state.
    d.h.assign(layers, std::vector<float>(hidden, 0.0f));
    d.c.assign(layers, std::vector<float>(hidden, 0.0f));
    d.projection.assign(width, 0.0f);
    return {};
}

// a·b and a+b for the byte figures; an overflow keeps the text naming the step.
std::uint64_t times(FirstFailure<std::string>& f, std::uint64_t a, std::uint64_t b, const char* text) {
    // After an overflow the wrapped product is still returned, so callers can nest these calls
    // without a test at each step. A figure counts only if f holds no failure at the end, which
    // f.result() decides.
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) f.fail(text);
    return out;
}
std::uint64_t plus(FirstFailure<std::string>& f, std::uint64_t a, std::uint64_t b, const char* text) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) f.fail(text);
    return out;
}

}  // namespace

// Checks the dimensions, builds the graphs for the chosen mode and sizes the logits buffer. The
// mode is fixed from then on: reset, advance and joint all branch on d.resident or on handles that
// were set here.
std::expected<ParakeetTdtDeviceDecoder, GgmlCpuGraphError> build_tdt_device_decoder(GgmlGraphRunner& runner, const LoadedWeightSet& weights,
                                                                                   const parakeet::ParakeetTdtRuntimeConfig& config,
                                                                                   bool resident) {
    ParakeetTdtDeviceDecoder d;
    d.resident = resident;
    d.pred_hidden = config.pred_hidden;
    d.joint_hidden = config.joint_hidden;
    const std::uint64_t layers = config.pred_layers;
    std::uint64_t gate = 0, nodes = 0, width = 0;
    FirstFailure<GgmlCpuGraphError> f;
    // The product also bounds the 4 * pred_hidden byte count that zero_state uploads per tensor.
    if (__builtin_mul_overflow(config.pred_hidden, std::uint64_t{4}, &gate)) f.fail(graph_error::unsupported("parakeet-tdt predictor gate width overflowed"));
    // 40 per layer is the larger of the two predictor budgets, so passing this test covers the
    // per-layer product in either mode.
    if (__builtin_mul_overflow(layers, std::uint64_t{40}, &nodes) || layers > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        f.fail(graph_error::simple(GraphErrorKind::NodeCapacityNotPositive));
    }
    if (config.pred_hidden == 0 || config.joint_hidden == 0) f.fail(graph_error::unsupported("tensor shape dimensions must be positive"));
    f.then([&] { return resident ? build_resident(runner, weights, layers, d) : build_host_state(runner, weights, layers, d); });
    // With 1025 tokens and 5 durations the joint has 1030 outputs. The width sizes d.logits, and
    // that size is what device_joint_logits requests from the graph.
    if (__builtin_add_overflow(config.vocab_size, config.n_durations, &width)) {
        f.fail(graph_error::unsupported("parakeet-tdt device decoder output width overflowed"));
    }
    if (!f.ok()) return f.failure();
    d.logits.assign(width, 0.0f);
    return d;
}

// Starts a new utterance: clears h and c, then runs one step with `token`. The projection is not
// cleared, since that step overwrites it before any joint call reads it.
std::expected<void, std::string> reset_device_predictor(ParakeetTdtDeviceDecoder& d, std::uint32_t token) {
    if (d.resident) {
        FirstFailure<std::string> f;
        f.take(allocate_static_arena_tensor(*d.arena));
        zero_state(d, "parakeet_tdt_resident_predictor_reset", f);
        if (auto ok = f.status(); !ok) return ok;
    } else {
        for (auto* list : {&d.h, &d.c}) {
            for (auto& v : *list) std::fill(v.begin(), v.end(), 0.0f);
        }
    }
    return advance_device_predictor(d, token);
}

// Runs one predictor step and leaves the new state and projection where the next call expects
// them. Call it only after a reset, or the step continues from whatever state the last utterance
// left.
std::expected<void, std::string> advance_device_predictor(ParakeetTdtDeviceDecoder& d, std::uint32_t token) {
    // The graph's token input is a signed 32-bit integer, so 2147483648 and above would turn
    // negative in the cast below. The test comes before any state is touched.
    if (token > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(fmt::format("parakeet-tdt predictor token {} exceeds i32", token));
    }
    RunnerGraph& g = d.predictor->graph();
    const std::int32_t id = static_cast<std::int32_t>(token);
    FirstFailure<std::string> f;
    f.take(upload_i32_input(g, d.token, std::span<const std::int32_t>(&id, 1), "parakeet_tdt_predictor_token"));
    // The graph itself updates the arena tensors, so there is nothing to fetch; the token is the
    // only value sent up.
    if (d.resident) {
        f.then([&] { return compute_side_effect_graph(g); });
        return f.status();
    }
    for (std::size_t l = 0; l < d.h_in.size(); ++l) f.then([&] { return upload_f32_input(g, d.h_in[l], d.h[l], "parakeet_tdt_predictor_h"); });
    for (std::size_t l = 0; l < d.c_in.size(); ++l) f.then([&] { return upload_f32_input(g, d.c_in[l], d.c[l], "parakeet_tdt_predictor_c"); });
    if (d.projection_out == nullptr) f.fail("parakeet-tdt host predictor is missing projection output");
    if (!f.ok()) return f.failure();
    // Results come back in request order. With two layers, values[0] is the projection, 1 and 2
    // are h, 3 and 4 are c.
    std::vector<OutputRequest> requests{{d.projection_out, d.joint_hidden}};
    for (ggml_tensor* t : d.h_out) requests.push_back({t, d.pred_hidden});
    for (ggml_tensor* t : d.c_out) requests.push_back({t, d.pred_hidden});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(computed.error().to_string());
    auto& values = computed->values;
    // Host state is replaced only after the compute has succeeded; a failed step leaves the
    // previous h, c and projection in place.
    d.projection = std::move(values[0]);
    for (std::size_t l = 0; l < d.h.size(); ++l) {
        d.h[l] = std::move(values[1 + l]);
        d.c[l] = std::move(values[1 + d.h.size() + l]);
    }
    return {};
}

// Scores one encoder frame against the current projection. The returned span points into d.logits,
// so it holds until the next call overwrites it and must not outlive the decoder.
std::expected<std::span<const float>, std::string> device_joint_logits(ParakeetTdtDeviceDecoder& d, std::span<const float> frame) {
    if (frame.size() != d.joint_hidden) {
        return std::unexpected(fmt::format("parakeet-tdt joint encoder width {}, expected {}", frame.size(), d.joint_hidden));
    }
    RunnerGraph& g = d.joint->graph();
    FirstFailure<std::string> f;
    f.take(upload_f32_input(g, d.joint_encoder, frame, "parakeet_tdt_joint_encoder"));
    // A joint_predictor handle exists only in graphs built for host state. The two f.fail calls
    // catch a decoder whose flag and graph disagree, before stale or absent predictor data could
    // be scored.
    if (d.joint_predictor != nullptr) {
        if (d.resident) f.fail("parakeet-tdt resident predictor unexpectedly used a host joint input");
        f.then([&] { return upload_f32_input(g, d.joint_predictor, d.projection, "parakeet_tdt_joint_predictor"); });
    } else if (!d.resident) {
        f.fail("parakeet-tdt host predictor unexpectedly used resident joint state");
    }
    if (!f.ok()) return f.failure();
    const OutputRequest request{d.logits_out, d.logits.size()};
    auto computed = compute_graph_outputs_f32(g, std::span<const OutputRequest>(&request, 1));
    if (!computed) return std::unexpected(computed.error().to_string());
    // The computed values are local to this call, so they are copied into the decoder's buffer,
    // which already has the requested length.
    std::copy(computed->values[0].begin(), computed->values[0].end(), d.logits.begin());
    return std::span<const float>(d.logits);
}

// Follows the buffers the build will create, without needing a runner. Take 640 for both widths, 2
// layers, 1030 outputs, 8-byte pointers and 24-byte vectors: resident gives (1030 + 640) * 4 + 2 *
// 8 * 2 = 6712 bytes, host gives (2560 + 640 + 1030) * 4 + (32 + 48) * 2 = 17080.
std::expected<std::uint64_t, std::string> quote_tdt_device_decoder_bytes(const parakeet::ParakeetTdtRuntimeConfig& c, bool resident) {
    FirstFailure<std::string> f;
    const std::uint64_t w = plus(f, c.vocab_size, c.n_durations, "parakeet-tdt device decoder output width overflowed");
    const std::uint64_t layers = c.pred_layers;
    if (resident) {
        // Logits plus the zeros buffer; the recurrent state itself lives in the arena and is not
        // counted.
        const std::uint64_t s = plus(f, w, std::max(c.pred_hidden, c.joint_hidden), "parakeet-tdt resident host state size overflowed");
        const std::uint64_t values = times(f, s, 4, "parakeet-tdt resident host state bytes overflowed");
        const std::uint64_t refs = times(f, 2 * kRefBytes, layers, "parakeet-tdt resident state descriptor bytes overflowed");
        return f.result(plus(f, values, refs, "parakeet-tdt resident device decoder retained bytes overflowed"));
    }
    constexpr const char* kState = "parakeet-tdt device decoder state size overflowed";
    const std::uint64_t s = plus(f, plus(f, times(f, times(f, c.pred_hidden, layers, kState), 2, kState), c.joint_hidden, kState), w, kState);
    const std::uint64_t values = times(f, s, 4, "parakeet-tdt device decoder state bytes overflowed");
    // Per layer: four tensor handles (h and c, in and out) and the two vector objects that own its
    // h and c floats.
    const std::uint64_t descriptors = times(f, 4 * kHandleBytes + 2 * kVecBytes, layers, "parakeet-tdt device decoder descriptor bytes overflowed");
    return f.result(plus(f, values, descriptors, "parakeet-tdt device decoder retained bytes overflowed"));
}

// Counts capacities, not sizes, because that is what the vectors hold on to. The lists grown with
// push_back may have spare room, so the result can be above the quote for the same config.
std::expected<std::uint64_t, std::string> measure_tdt_device_decoder_retained_bytes(const ParakeetTdtDeviceDecoder& d) {
    FirstFailure<std::string> f;
    std::uint64_t state = 0;
    if (d.resident) {
        state = 4 * std::uint64_t{d.zeros.capacity()} + kRefBytes * (d.h_state.capacity() + d.c_state.capacity());
    } else {
        std::uint64_t floats = 0;
        for (const auto* list : {&d.h, &d.c}) {
            for (const auto& v : *list) floats = plus(f, floats, v.capacity(), "parakeet-tdt device state bytes overflowed");
        }
        constexpr const char* kHost = "parakeet-tdt host predictor retained bytes overflowed";
        const std::uint64_t value_bytes = times(f, floats, 4, "parakeet-tdt device state bytes overflowed");
        // The inner vectors' floats were added above; this adds the projection and the vector
        // objects stored in the outer lists.
        state = plus(f, plus(f, value_bytes, 4 * std::uint64_t{d.projection.capacity()}, kHost), kVecBytes * (d.h.capacity() + d.c.capacity()), kHost);
    }
    constexpr const char* kDevice = "parakeet-tdt device retained bytes overflowed";
    // The four lists are filled by the host build alone and stay empty for a resident decoder.
    const std::uint64_t handles =
        plus(f, d.h_in.capacity() + d.c_in.capacity() + d.h_out.capacity(), d.c_out.capacity(), "parakeet-tdt device handle count overflowed");
    const std::uint64_t with_state = plus(f, times(f, kHandleBytes, handles, kDevice), state, kDevice);
    return f.result(plus(f, with_state, 4 * std::uint64_t{d.logits.capacity()}, kDevice));
}

}  // namespace vestral::models::parakeet_tdt
