/*
 * Runs the streaming VAD network on a ggml backend and returns one speech probability per frame.
 * build_stream_vad_runtime sets up the runner, creates the weight tensors in an arena and fills
 * them; stream_vad_step_graph then scores a batch of frames. Graphs are built for a fixed frame
 * count and kept in a short list for reuse, all sharing the arena's weights. The streaming state
 * lives in the caller's host caches: each step uploads them, reads the new ones back and replaces
 * them only after the compute has succeeded.
 */
#include "vad/ggml_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::vad {

using namespace ggml_runtime;

namespace {

constexpr uint64_t kIn = kStreamVadInputWidth, kHid = kStreamVadHiddenWidth, kMem = kStreamVadMemoryWidth,
                   kTaps = kStreamVadTaps;
constexpr uint64_t kFrameRowBytes = kMem * sizeof(float);  // one frame of a memory layer
constexpr uint64_t kGraphNodes = 4096;
constexpr uint64_t kWeightTensors = 256;
constexpr const char* kWeightLabel = "firered_vad_linear_weight";
constexpr const char* kBiasLabel = "firered_vad_linear_bias";
constexpr const char* kLookbackLabel = "firered_vad_lookback";

using Tensor = std::expected<ggml_tensor*, GgmlCpuGraphError>;
using Result = std::expected<void, GgmlCpuGraphError>;

// weight · input (+ bias), outputs × T.
Tensor linear(RunnerGraph& g, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* input) {
    // The weight's first dimension is the input width, as is the input's, so the product has one
    // row of outputs for each frame. A bias of one value per output is then broadcast over the
    // frames.
    auto y = checked_mul_mat(g, weight, input, false);
    if (!y) return std::unexpected(y.error());
    if (bias == nullptr) return y->tensor;
    auto with_bias = checked_add(g, y->tensor, bias);
    if (!with_bias) return std::unexpected(with_bias.error());
    return with_bias->tensor;
}

// A linear layer followed by ReLU. The type is checked before the ReLU is added, so a wrong type
// comes back as an error while the graph is being built.
Tensor firered_vad_dnn_block(RunnerGraph& g, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* input) {
    auto y = linear(g, weight, bias, input);
    if (!y) return y;
    if (auto ok = require_operand_type((*y)->type, GGML_TYPE_F32, "ggml_relu input"); !ok) {
        return std::unexpected(ok.error());
    }
    auto out = checked_relu(g, *y);
    if (!out) return std::unexpected(out.error());
    return out->tensor;
}

// Returns the raw score without an activation; build_step_graph applies the sigmoid.
Tensor firered_vad_output_linear(RunnerGraph& g, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* input) {
    return linear(g, weight, bias, input);
}

// `memory` has the shape of the block's input, kMem × T; `new_cache` is kMem × 19 whatever T is.
struct FsmnOutput {
    ggml_tensor* memory;
    ggml_tensor* new_cache;
};

// memory = x + Σ_k L[:, k] ⊙ (frames k .. k + T − 1 of [cache, x]): one depthwise convolution along
// time, each channel's frames a row of its own. The new cache is the last 19 frames.
std::expected<FsmnOutput, GgmlCpuGraphError> firered_vad_fsmn_block(RunnerGraph& g, ggml_tensor* x,
                                                                    ggml_tensor* cache, ggml_tensor* lookback,
                                                                    uint64_t frames) {
    // Joins along time with the cache in front, so the oldest frame comes first and the first new
    // frame already has 19 frames of history.
    auto joined = checked_concat(g, cache, x, 1);
    if (!joined) return std::unexpected(joined.error());
    auto planes = checked_reshape_3d(g, joined->tensor, kMem, frames + kStreamVadCacheFrames, 1);
    if (!planes) return std::unexpected(planes.error());
    // Permute names the place each old axis moves to: channels go to axis 2, time to axis 0 and
    // the unit axis to 1. The convolution can then slide along time within one channel.
    auto rows = checked_permute(g, planes->tensor, 2, 0, 1, 3);  // [time, 1, channel]
    if (!rows) return std::unexpected(rows.error());
    // One kernel per channel, 20 taps wide and one high.
    auto taps = checked_reshape_4d(g, lookback, kTaps, 1, 1, kMem);
    if (!taps) return std::unexpected(taps.error());
    auto filtered = checked_conv_2d_dw_direct(g, taps->tensor, rows->tensor, Conv2dParams{});
    if (!filtered) return std::unexpected(filtered.error());
    // Twenty taps over T + 19 frames fit in T positions, so 3 new frames make 22 inputs and 3
    // outputs. That count is what lets this reshape succeed and the result line up with x.
    auto by_channel = checked_reshape_2d(g, filtered->tensor, frames, kMem);
    if (!by_channel) return std::unexpected(by_channel.error());
    // Back to channels first, the layout of x, which the sum below needs.
    auto by_frame = checked_transpose(g, by_channel->tensor);
    if (!by_frame) return std::unexpected(by_frame.error());
    auto memory = checked_add(g, x, by_frame->tensor);
    if (!memory) return std::unexpected(memory.error());
    // Skips the first T rows of the joined frames, which leaves the last 19. With T = 3 the view
    // starts at row 3 and still holds 16 frames of the old cache; from T = 19 on it holds new
    // frames only.
    auto tail = checked_view_2d(g, joined->tensor, kMem, kStreamVadCacheFrames, kFrameRowBytes, frames * kFrameRowBytes);
    if (!tail) return std::unexpected(tail.error());
    // The view shares memory with the joined tensor; the copy gives the cache a contiguous tensor
    // of its own to be read back as an output.
    auto new_cache = checked_cont(g, tail->tensor);
    if (!new_cache) return std::unexpected(new_cache.error());
    return FsmnOutput{memory->tensor, new_cache->tensor};
}

// A layer with a host bias must have a bias tensor and one without must have none.
Result upload_firered_vad_linear(StaticTensorArena& arena, ggml_tensor* weight, ggml_tensor* bias,
                                 std::span<const float> host_weight, std::optional<std::span<const float>> host_bias) {
    // Checked before anything is uploaded, so a mismatch leaves the weight tensor unwritten too.
    if ((bias != nullptr) != host_bias.has_value()) return refuse("FireRedVAD linear bias contract mismatch");
    if (auto ok = upload_static_f32(arena, weight, host_weight, kWeightLabel); !ok) return ok;
    if (host_bias) return upload_static_f32(arena, bias, *host_bias, kBiasLabel);
    return {};
}

// Host (channel, tap) row-major: each channel's 20 taps are a kernel row of the convolution.
Result stream_vad_lookback_weights(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const float> host) {
    return upload_static_f32(arena, tensor, host, kLookbackLabel);
}

// Inputs come first because ggml stores its first dimension contiguously: the weights of one
// output lie side by side.
Tensor new_weight(StaticTensorArena& arena, uint64_t inputs, uint64_t outputs) {
    return arena_new_tensor_2d_f32(arena, inputs, outputs, kWeightLabel);
}
Tensor new_bias(StaticTensorArena& arena, uint64_t n) { return arena_new_tensor_1d_f32(arena, n, kBiasLabel); }
Tensor new_lookback(StaticTensorArena& arena) { return arena_new_tensor_2d_f32(arena, kTaps, kMem, kLookbackLabel); }

Result new_firered_vad_output_tensors(StreamVadGraphRuntime& rt) {
    auto w = new_weight(rt.arena, kHid, 1);
    if (!w) return std::unexpected(w.error());
    auto b = new_bias(rt.arena, 1);
    if (!b) return std::unexpected(b.error());
    // Stored only once both tensors exist, so a failure leaves neither field changed.
    rt.out_w = *w;
    rt.out_b = *b;
    return {};
}

// Creates the weight tensors in arena order; the first failure ends it.
Result create_weight_tensors(StreamVadGraphRuntime& rt, std::size_t blocks) {
    // Despite its name this starts out as success, and `!failed` becomes true once an error has
    // been stored.
    Result failed;
    // After an error each further call returns at once, so the list below can run to its end
    // without a test on every line, and the first error is the one reported.
    auto make = [&](ggml_tensor*& slot, auto create) {
        if (!failed) return;
        Tensor t = create();
        if (!t) {
            failed = std::unexpected(t.error());
            return;
        }
        slot = *t;
    };
    auto weight = [&](ggml_tensor*& slot, uint64_t in, uint64_t out) {
        make(slot, [&] { return new_weight(rt.arena, in, out); });
    };
    auto bias = [&](ggml_tensor*& slot, uint64_t n) { make(slot, [&] { return new_bias(rt.arena, n); }); };
    auto lookback = [&](ggml_tensor*& slot) { make(slot, [&] { return new_lookback(rt.arena); }); };
    weight(rt.fc1_w, kIn, kHid);
    bias(rt.fc1_b, kHid);
    weight(rt.fc2_w, kHid, kMem);
    bias(rt.fc2_b, kMem);
    lookback(rt.fsmn1_lookback);
    // Sized before the loop, since the lambdas write through references into these elements.
    rt.blocks.assign(blocks, StreamVadBlockTensors{});
    for (StreamVadBlockTensors& b : rt.blocks) {
        weight(b.fc1_w, kMem, kHid);
        bias(b.fc1_b, kHid);
        // This layer gets no bias: fc2_b keeps its initial value. It has to be null, because
        // upload_weights passes no host bias for it and linear() leaves out the addition on null.
        weight(b.fc2_w, kHid, kMem);
        lookback(b.lookback);
    }
    weight(rt.dnn_w, kMem, kHid);
    bias(rt.dnn_b, kHid);
    if (!failed) return failed;
    return new_firered_vad_output_tensors(rt);
}

Result upload_weights(StreamVadGraphRuntime& rt, const StreamVadWeights& w) {
    StaticTensorArena& a = rt.arena;
    if (auto ok = upload_firered_vad_linear(a, rt.fc1_w, rt.fc1_b, w.fc1_w, w.fc1_b); !ok) return ok;
    if (auto ok = upload_firered_vad_linear(a, rt.fc2_w, rt.fc2_b, w.fc2_w, w.fc2_b); !ok) return ok;
    if (auto ok = stream_vad_lookback_weights(a, rt.fsmn1_lookback, w.fsmn1_lookback); !ok) return ok;
    // Indexes the host blocks by the runtime's count. Both agree because build_stream_vad_runtime
    // sizes rt.blocks from the same weights.
    for (std::size_t i = 0; i < rt.blocks.size(); ++i) {
        const StreamVadBlockTensors& t = rt.blocks[i];
        const StreamVadBlockWeights& b = w.blocks[i];
        if (auto ok = upload_firered_vad_linear(a, t.fc1_w, t.fc1_b, b.fc1_w, b.fc1_b); !ok) return ok;
        if (auto ok = upload_firered_vad_linear(a, t.fc2_w, t.fc2_b, b.fc2_w, std::nullopt); !ok) return ok;
        if (auto ok = stream_vad_lookback_weights(a, t.lookback, b.lookback); !ok) return ok;
    }
    if (auto ok = upload_firered_vad_linear(a, rt.dnn_w, rt.dnn_b, w.dnn_w, w.dnn_b); !ok) return ok;
    // The host keeps this bias as a single float, so a local copy is viewed as a span of one value
    // that lasts for the call.
    const float out_b = w.out_b;
    return upload_firered_vad_linear(a, rt.out_w, rt.out_b, w.out_w, std::span<const float>(&out_b, 1));
}

// The frame count is built into the shapes of the features, the reshapes and the cache view, so a
// graph serves that one count only. The weights are referenced from the arena, not created again.
std::expected<StreamVadStepGraph, GgmlCpuGraphError> build_step_graph(StreamVadGraphRuntime& rt, uint64_t frames) {
    auto session = open_persistent_graph_context(rt.runner, graph_context_bytes(kGraphNodes), kGraphNodes, false);
    if (!session) return std::unexpected(session.error());
    RunnerGraph& g = session->graph();
    auto features = runner_new_tensor_2d_f32(g, kIn, frames, "firered_vad_features");
    if (!features) return std::unexpected(features.error());
    // Slot 0 belongs to the first memory layer and slot i + 1 to block i, so there must be at
    // least one slot more than there are blocks. stream_vad_step_graph relies on the same
    // numbering.
    std::array<ggml_tensor*, kStreamVadMemoryLayers> caches{}, new_caches{};
    for (ggml_tensor*& cache : caches) {
        auto t = runner_new_tensor_2d_f32(g, kMem, kStreamVadCacheFrames, "firered_vad_cache");
        if (!t) return std::unexpected(t.error());
        cache = t->tensor;
    }
    auto a = firered_vad_dnn_block(g, rt.fc1_w, rt.fc1_b, features->tensor);
    if (!a) return std::unexpected(a.error());
    auto p = firered_vad_dnn_block(g, rt.fc2_w, rt.fc2_b, *a);
    if (!p) return std::unexpected(p.error());
    auto first = firered_vad_fsmn_block(g, *p, caches[0], rt.fsmn1_lookback, frames);
    if (!first) return std::unexpected(first.error());
    ggml_tensor* h = first->memory;
    new_caches[0] = first->new_cache;
    for (std::size_t i = 0; i < rt.blocks.size(); ++i) {
        const StreamVadBlockTensors& b = rt.blocks[i];
        auto u = firered_vad_dnn_block(g, b.fc1_w, b.fc1_b, h);
        if (!u) return std::unexpected(u.error());
        auto z = linear(g, b.fc2_w, b.fc2_b, *u);
        if (!z) return std::unexpected(z.error());
        auto m = firered_vad_fsmn_block(g, *z, caches[i + 1], b.lookback, frames);
        if (!m) return std::unexpected(m.error());
        new_caches[i + 1] = m->new_cache;
        // The block's input is added on top of the memory output, which already contains z: the
        // next h is h + z + the filtered history.
        auto residual = checked_add(g, m->memory, h);
        if (!residual) return std::unexpected(residual.error());
        h = residual->tensor;
    }
    auto d = firered_vad_dnn_block(g, rt.dnn_w, rt.dnn_b, h);
    if (!d) return std::unexpected(d.error());
    auto y = firered_vad_output_linear(g, rt.out_w, rt.out_b, *d);
    if (!y) return std::unexpected(y.error());
    auto probabilities = checked_sigmoid(g, *y);
    if (!probabilities) return std::unexpected(probabilities.error());

    // Inputs and outputs are marked before allocation because ggml's allocator reads these flags;
    // without them it may reuse a tensor's memory for later results, and an output would be
    // overwritten before it is read.
    ggml_set_input(features->tensor);
    for (ggml_tensor* cache : caches) ggml_set_input(cache);
    // Probabilities first, then the caches in layer order, the order in which the step later asks
    // for them.
    std::vector<ggml_tensor*> outputs{probabilities->tensor};
    outputs.insert(outputs.end(), new_caches.begin(), new_caches.end());
    for (ggml_tensor* out : outputs) {
        if (auto ok = checked_set_output(g, out); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = allocate_runner_graph(g, outputs); !ok) return std::unexpected(ok.error());
    return StreamVadStepGraph{std::move(*session), features->tensor, caches, probabilities->tensor, new_caches, frames};
}

// The newest 2,432 values of a host cache, zeros in front of a shorter one.
std::vector<float> padded_cache(const std::vector<float>& host) {
    // Keeps the end of the history, where the newest frames are. A host cache of 1,280 values
    // lands behind 1,152 zeros, an empty one gives zeros throughout, and a longer one loses its
    // oldest values.
    std::vector<float> out(kStreamVadCacheValues, 0.0f);
    const std::size_t n = std::min<std::size_t>(host.size(), kStreamVadCacheValues);
    std::copy(host.end() - static_cast<std::ptrdiff_t>(n), host.end(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace

std::string StreamVadStepError::to_string() const {
    if (const auto* e = std::get_if<FeaturePayload>(&kind)) {
        return fmt::format("firered Stream-VAD feature payload has {} values, expected {}", e->got, e->expected);
    }
    return std::get<GgmlCpuGraphError>(kind).to_string();
}

// A wrong feature count is found before any graph is touched, so it never condemns the runtime;
// for a graph error the graph layer decides.
bool poisons_runtime(const StreamVadStepError& error) {
    const auto* graph = std::get_if<GgmlCpuGraphError>(&error.kind);
    return graph != nullptr && ggml_runtime::poisons_runtime(*graph);
}

GraphRunnerOptions stream_vad_runner_options(GraphBackendKind placement, NativeExecutionMode device_mode) {
    // A CPU-only mode overrides whatever placement was asked for.
    const GraphBackendKind kind = device_mode == NativeExecutionMode::CpuOnly ? GraphBackendKind::Cpu : placement;
    bool scheduler = env_ggml_use_scheduler();
    // The environment's scheduler switch counts on the CPU alone. On any other backend the
    // scheduler is off for a full-device run and on for the remaining modes.
    if (kind != GraphBackendKind::Cpu) scheduler = device_mode != NativeExecutionMode::FullDevice;
    GraphRunnerOptions options;
    // A job's own thread count comes first, as for every other runner.
    options.cpu_threads = ggml_runtime::job_cpu_thread_override();
    if (!options.cpu_threads) options.cpu_threads = env_ggml_cpu_threads(kind);
    options.context_bytes = graph_context_bytes(kGraphNodes);
    options.node_capacity = kGraphNodes;
    options.use_scheduler = scheduler;
    options.backend_kind = kind;
    return options;
}

// The order matters: the arena is created from the runner, the tensors in the arena, and the
// upload needs the tensors. A failure at any step returns the error and drops what was built. No
// step graph is made here; the first call for a frame count pays for that.
std::expected<StreamVadGraphRuntime, GgmlCpuGraphError> build_stream_vad_runtime(const StreamVadWeights& weights, GraphBackendKind placement,
                                                                                 NativeExecutionMode device_mode) {
    auto runner = init_graph_runner_backend(stream_vad_runner_options(placement, device_mode));
    if (!runner) return std::unexpected(runner.error());
    auto arena = create_static_tensor_arena_context(*runner, graph_context_bytes(kWeightTensors));
    if (!arena) return std::unexpected(arena.error());
    StreamVadGraphRuntime rt{std::move(*runner), std::move(*arena)};
    if (auto ok = create_weight_tensors(rt, weights.blocks.size()); !ok) return std::unexpected(ok.error());
    if (auto ok = upload_weights(rt, weights); !ok) return std::unexpected(ok.error());
    return rt;
}

std::expected<std::vector<float>, StreamVadStepError> stream_vad_step_graph(StreamVadGraphRuntime& rt,
                                                                            std::span<const float> features,
                                                                            uint64_t frames, StreamVadCaches& caches) {
    auto fail = [](GgmlCpuGraphError e) { return std::unexpected(StreamVadStepError{std::move(e)}); };
    uint64_t expected;
    // On overflow the expected size becomes the largest uint64, a length no span of floats can
    // have, so the comparison below fails as it should.
    if (__builtin_mul_overflow(frames, kIn, &expected)) expected = std::numeric_limits<uint64_t>::max();
    if (features.size() != expected) {
        return std::unexpected(StreamVadStepError{StreamVadStepError::FeaturePayload{features.size(), expected}});
    }
    // Comes after the size check, so zero frames must come with zero features. The caches stay as
    // they were.
    if (frames == 0) return std::vector<float>{};
    // Tested before any upload because the loops below index block_caches by block.
    if (caches.block_caches.size() < rt.blocks.size()) {
        return fail(graph_error::unsupported("Stream-VAD session holds fewer block caches than the network has blocks"));
    }
    std::list<StreamVadStepGraph>& kept = rt.step_graphs;
    // Poisoned graphs are dropped before the search, so a frame count whose graph broke in an
    // earlier call gets a new one instead of the broken one.
    kept.remove_if([](const StreamVadStepGraph& g) { return g.session.graph().poisoned || g.session.graph().scheduler_poisoned(); });
    auto found = std::ranges::find(kept, frames, &StreamVadStepGraph::frames);
    if (found != kept.end()) {
        // Moves the graph to the back without copying it, which keeps the list ordered by last
        // use: with graphs for 1, 2 and 3 frames, scoring 1 frame leaves 2, 3, 1.
        kept.splice(kept.end(), kept, found);
    } else {
        // Evicts before building, so the limit also holds while the new graph is allocated. If the
        // build then fails, the evicted graph is gone as well.
        if (kept.size() >= kStreamVadKeptGraphs) kept.erase(kept.begin());  // the least recently scored
        auto built = build_step_graph(rt, frames);
        if (!built) return fail(std::move(built.error()));
        kept.push_back(std::move(*built));
        ++rt.graph_builds;
    }
    // Found or newly built, the graph to run is now the last one.
    StreamVadStepGraph& step = kept.back();
    RunnerGraph& g = step.session.graph();
    if (auto ok = upload_f32_input(g, step.features, features, "firered_vad_features"); !ok) return fail(ok.error());
    // The caches are uploaded on every step, as a kept graph may last have run for other caches,
    // and the history may come from a graph with another frame count.
    for (std::size_t k = 0; k < step.caches.size(); ++k) {
        const std::vector<float>& host = k == 0 ? caches.fsmn1_cache : caches.block_caches[k - 1];
        if (auto ok = upload_f32_input(g, step.caches[k], padded_cache(host), "firered_vad_cache"); !ok) {
            return fail(ok.error());
        }
    }
    // Sets the positions read below: 0 holds the probabilities, 1 the first layer's cache and i +
    // 2 the cache of block i.
    std::vector<OutputRequest> requests{{step.probabilities, frames}};
    for (ggml_tensor* cache : step.new_caches) requests.push_back({cache, kStreamVadCacheValues});
    auto computed = compute_graph_outputs_f32(g, requests);
    // Up to this point the caller's caches are untouched, so after a failed step they still hold
    // the history from before it.
    if (!computed) return fail(std::move(computed.error()));
    std::vector<std::vector<float>>& values = computed->values;
    caches.fsmn1_cache = std::move(values[1]);
    for (std::size_t i = 0; i < rt.blocks.size(); ++i) caches.block_caches[i] = std::move(values[i + 2]);
    return std::move(values[0]);
}

}  // namespace vestral::vad
