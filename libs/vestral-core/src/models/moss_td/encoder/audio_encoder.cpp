/*
 * Loads the audio encoder and its adaptor from a pack and turns mel windows into decoder-width
 * rows. The encoder runs as a graph built anew for each window on weights bound once. The adaptor
 * has two forms, chosen at load by the backend: off the CPU it is the tail of the encoder graph,
 * so a window returns finished rows; on the CPU its weights are host vectors and a window returns
 * encoder frames, which then go through `run_moss_td_adaptor`. Whether `adaptor_graph` is set
 * tells the two apart.
 */
#include "models/moss_td/encoder/audio_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/row_products.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "nn/conv1d_gelu_stem.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "nn/norm.h"
#include "nn/transformer_stack.h"
#include "packs/gguf_tensor_data.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::moss_td {

using namespace ggml_runtime;

namespace {

using MK = MossTdEncoderError::Kind;

MossTdEncoderError moss_graph_failure(std::string label, const GgmlCpuGraphError& e) { return {MK::Graph, std::move(label), e.to_string()}; }

// Generic, because the reader's open and read steps may fail with different error types; each
// needs just `to_string()`.
const auto tensor_read_failure = [](const auto& e) { return MossTdEncoderError{MK::TensorRead, {}, e.to_string()}; };

// The adaptor's tensors, in the order both of its forms hold them.
constexpr const char* kAdaptorTensors[] = {"moss.adaptor.linear1.weight", "moss.adaptor.linear1.bias", "moss.adaptor.linear2.weight",
                                           "moss.adaptor.linear2.bias",   "moss.adaptor.norm.weight",   "moss.adaptor.norm.bias"};

// Fills the host form: the six tensors as float vectors, with the dimensions `run_moss_td_adaptor`
// needs, so that function works without the rest of the runtime.
std::expected<void, MossTdEncoderError> read_adaptor(MossTdEncoderRuntime& rt, const GgufTensorReader& reader, std::uint64_t threads) {
    const std::uint64_t I = rt.metadata.adaptor.input_dim, D = rt.metadata.llm.d_model;
    MossTdAdaptorWeights& a = rt.adaptor;
    a.threads = threads;
    a.input_dim = I;
    a.width = D;
    a.frame_width = rt.metadata.encoder.d_model;
    a.merge_size = rt.metadata.adaptor.merge_size;
    // Paired by index with `kAdaptorTensors`; changing one order without the other would load
    // weights into the wrong vector.
    std::vector<float>* const parts[] = {&a.linear1, &a.bias1, &a.linear2, &a.bias2, &a.norm_w, &a.norm_b};
    FirstFailure<MossTdEncoderError> read;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        *parts[i] = read.then([&] { return read_named_gguf_tensor(reader, kAdaptorTensors[i]); }, tensor_read_failure).values;
    }
    read.refuse_if(read && (a.linear1.size() != I * D || a.linear2.size() != D * D), [&] {
        return MossTdEncoderError{MK::TensorRead, {},
                                  fmt::format("adaptor matrices hold {} and {} values, expected {} and {}", a.linear1.size(), a.linear2.size(), I * D, D * D)};
    });
    return std::move(read).status();
}

MossTdEncoderError unbound(std::string_view name) {
    return {MK::TensorRead, {}, fmt::format("tensor '{}' could not be bound from the runtime pack", name)};
}

// The positional table as f32 in a static arena.
std::expected<void, MossTdEncoderError> place_arena(MossTdEncoderRuntime& rt, const GgufTensorReader& reader) {
    // The steps build on each other: the arena, then a tensor in it, then the upload into that
    // tensor. Their lambdas dereference `positions` and `rt.arena`, so they rely on no step
    // running after a failed one.
    const std::uint64_t d = rt.metadata.encoder.d_model, P = rt.metadata.encoder.max_source_positions;
    FirstFailure<MossTdEncoderError> run;
    auto at = [](const char* label) { return [label](const GgmlCpuGraphError& e) { return moss_graph_failure(label, e); }; };
    const auto positions = run.value([&] { return read_named_gguf_tensor(reader, "moss.enc.pos_embd.weight"); }, tensor_read_failure);
    run.put(rt.arena, [&] { return create_static_tensor_arena_context(*rt.runner, graph_context_bytes(1)); }, at("static_tensor_arena"));
    rt.positions = run.take([&] { return arena_new_tensor_2d_f32(*rt.arena, d, P, "moss_enc_pos_embd"); }, at("moss_enc_pos_embd"));
    run.take([&] { return upload_static_f32(*rt.arena, rt.positions, positions->values, "moss_enc_pos_embd"); }, at("moss_enc_pos_embd"));
    return std::move(run).status();
}

std::expected<void, MossTdEncoderError> bind_adaptor_graph(MossTdEncoderRuntime& rt) {
    // Engaging the optional is what later makes a window include the adaptor in its graph, so this
    // must not run for the CPU form.
    MossTdAdaptorGraphWeights& a = rt.adaptor_graph.emplace();
    FirstFailure<MossTdEncoderError> bound;
    // Same index pairing with `kAdaptorTensors` as in the host form.
    ggml_tensor** const slots[] = {&a.linear1, &a.bias1, &a.linear2, &a.bias2, &a.norm_w, &a.norm_b};
    for (std::size_t i = 0; i < std::size(slots); ++i) *slots[i] = bind_loaded(bound, rt.loaded.get(), kAdaptorTensors[i], unbound);
    return std::move(bound).status();
}

}  // namespace

std::string MossTdEncoderError::to_string() const {
    switch (kind) {
        case MK::TensorRead: return fmt::format("moss-transcribe-diarize encoder tensor read failed: {}", message);
        case MK::Graph: return fmt::format("moss-transcribe-diarize encoder graph build failed at '{}': {}", label, message);
        case MK::Execution: return fmt::format("moss-transcribe-diarize encoder graph execution failed: {}", message);
        // Returned bare because the window check already writes the family's name into this
        // message.
        case MK::MelLength: return message;
        case MK::MelFrontend: return fmt::format("moss-transcribe-diarize mel frontend failed: {}", message);
        case MK::Adaptor: return fmt::format("moss-transcribe-diarize encoder adaptor failed: {}", message);
        case MK::Rows: return fmt::format("moss-transcribe-diarize encoder failed: {}", message);
    }
    // Reached just for a value outside the enumerators handled above.
    return {};
}

// Mel frontend and row errors already read as request-level messages. The others get an outer
// lead, so an execution error reads "encoder failed: ... encoder graph execution failed: ...".
std::string MossTdEncoderError::request_text() const {
    if (kind == MK::MelFrontend || kind == MK::Rows) return to_string();
    return fmt::format("moss-transcribe-diarize encoder failed: {}", to_string());
}

std::expected<std::unique_ptr<MossTdEncoderRuntime>, MossTdEncoderError> build_moss_td_encoder_runtime(const MossTdPackMetadata& metadata,
                                                                                                   const RuntimeSource& source, const GraphRunnerOptions& options) {
    auto rt = std::make_unique<MossTdEncoderRuntime>();
    // Copied first, since the helpers called below take their dimensions from `rt->metadata`.
    rt->metadata = metadata;
    FirstFailure<MossTdEncoderError> run;
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &moss_graph_failure);
    // Binding needs the loaded weights, so a failed opening ends the build here.
    if (!run) return std::move(run).failure();

    // Failures are collected in `run`, so the calls below need no check of their own; a pointer
    // may be null until `run` is known to be good.
    auto bind = [&](const std::string& name) { return bind_loaded(run, rt->loaded.get(), name, unbound); };
    rt->conv1_w = bind("moss.enc.conv1.weight");
    rt->conv1_b = bind("moss.enc.conv1.bias");
    rt->conv2_w = bind("moss.enc.conv2.weight");
    rt->conv2_b = bind("moss.enc.conv2.bias");
    rt->out_norm_w = bind("moss.enc.out_norm.weight");
    rt->out_norm_b = bind("moss.enc.out_norm.bias");
    for (std::uint64_t i = 0; i < metadata.encoder.n_layers; ++i) {
        // Fifteen names fill sixteen slots by position. The null for the missing key bias sits
        // between n[4] and n[5], so from there on a name's index is one less than its slot.
        const std::vector<std::string> n = moss_td_encoder_layer_tensor_names(i);
        // The key projection has no bias.
        rt->layers.push_back({bind(n[0]), bind(n[1]), bind(n[2]), bind(n[3]), bind(n[4]), nullptr, bind(n[5]), bind(n[6]), bind(n[7]), bind(n[8]),
                              bind(n[9]), bind(n[10]), bind(n[11]), bind(n[12]), bind(n[13]), bind(n[14])});
    }
    // Conv kernels must be f16: the convolution's im2col reads them so. Both are bound once nothing failed.
    for (ggml_tensor* kernel : {rt->conv1_w, rt->conv2_w}) {
        run.refuse_if(run && kernel->type != GGML_TYPE_F16, [&] {
            return MossTdEncoderError{MK::TensorRead, {},
                                      fmt::format("conv kernel '{}' is stored as {}, expected F16", ggml_get_name(kernel), ggml_type_name(kernel->type))};
        });
    }
    const auto reader = run.value([&] { return open_gguf_tensor_reader(source); }, tensor_read_failure);
    const bool cpu = options.backend_kind == GraphBackendKind::Cpu;
    run.take([&] { return place_arena(*rt, *reader); });
    // One form is loaded and the other stays empty. The host form runs on one thread when no count
    // was given.
    run.take([&] { return cpu ? read_adaptor(*rt, *reader, options.cpu_threads.value_or(1)) : bind_adaptor_graph(*rt); });
    return std::move(run).result(std::move(rt));
}

namespace {

MossTdEncoderError adaptor_failure(std::string message) { return {MK::Adaptor, {}, std::move(message)}; }

MossTdEncoderError execution_failure(std::string message) { return {MK::Execution, {}, std::move(message)}; }

// An empty span counts as finite.
bool all_finite(std::span<const float> values) {
    return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

const char* const kAdaptorNonFinite = "moss-transcribe-diarize adaptor output contains non-finite values";

// The graph form's refusals, before anything is built: f frames of d values merged m at a time
// into rows of I = d·m values, each mapped to W.
std::expected<void, MossTdEncoderError> check_adaptor_graph_shape(std::uint64_t f, std::uint64_t d, std::uint64_t m, std::uint64_t I, std::uint64_t W) {
    std::uint64_t dm = 0;
    if (__builtin_mul_overflow(d, m, &dm)) return std::unexpected(adaptor_failure("moss-transcribe-diarize adaptor shape overflowed"));
    // `m == 0` stands before `f % m`, and short-circuiting keeps the remainder from dividing by
    // zero. With d = 1024, m = 4 and I = 4096, 1500 frames pass, while 1498 fail because 2 are
    // left over.
    if (f == 0 || m == 0 || W == 0 || I != dm || f % m != 0) {
        return std::unexpected(adaptor_failure(fmt::format(
            "moss-transcribe-diarize graph adaptor input shape is invalid: frame_count={} encoder_d_model={} merge_size={} input_dim={} llm_dim={}", f, d, m, I, W)));
    }
    // The view's row stride is d · 4 bytes, which would wrap 64 bits from d = 2^62 on.
    if (d >= (std::uint64_t{1} << 62)) return std::unexpected(adaptor_failure("moss-transcribe-diarize adaptor shape overflowed"));
    return {};
}

// The first f frames of `encoded` [d, n_ctx], m at a time, through linear1, SiLU, linear2 and the
// layer norm: [W, f / m].
ggml_tensor* build_moss_adaptor_graph(nn::GraphBuilder& b, const MossTdAdaptorGraphWeights& w, ggml_tensor* encoded, std::uint64_t f, std::uint64_t d,
                                      std::uint64_t m) {
    // Drops the frames after the first f. The stride equals the row size, so the view stays
    // contiguous, as the reshape needs.
    ggml_tensor* frames = b.view_2d(encoded, d, f, d * sizeof(float), 0, "ggml_view_2d(adaptor_valid_frames)");
    // Merging copies nothing: m neighbouring frames become one longer row, so [d, 1500] with m = 4
    // is read as [4d, 375].
    ggml_tensor* merged = b.reshape_2d(frames, d * m, f / m, "ggml_reshape_2d(adaptor_time_merge)");
    ggml_tensor* out = nn::mlp(b, merged, {w.linear1, w.bias1, true, "ggml_mul_mat(adaptor_linear1)", "ggml_add(adaptor_linear1_bias)"}, nn::FfnActivation::Silu,
                               "ggml_silu(adaptor)", {w.linear2, w.bias2, true, "ggml_mul_mat(adaptor_linear2)", "ggml_add(adaptor_linear2_bias)"});
    return nn::layer_norm(b, out, kMossTdAdaptorNormEps, w.norm_w, w.norm_b, {"ggml_norm(adaptor)", "ggml_mul(adaptor_norm_weight)", "ggml_add(adaptor_norm_bias)"});
}

// The window's refusals, before anything is built: its mel length, the head split, the adaptor's shape.
std::expected<void, MossTdEncoderError> check_encoder_window(const MossTdEncoderRuntime& rt, std::span<const float> mel, std::uint64_t kept) {
    const MossTdEncoderMetadata& e = rt.metadata.encoder;
    // The upload fills the whole fixed-size input, so a short window must already be padded to the
    // full frame count.
    const std::uint64_t expected = e.n_mels * kMossTdMelFrames;
    if (mel.size() != expected) {
        return std::unexpected(MossTdEncoderError{MK::MelLength, {}, fmt::format("moss-transcribe-diarize encoder mel input length {} does not match expected {} for {} mels x {} frames",
                                                                                mel.size(), expected, e.n_mels, kMossTdMelFrames)});
    }
    // The zero test comes first because the remainder divides by `n_heads`; the per-head width
    // used later must come out whole.
    if (e.n_heads == 0 || e.d_model % e.n_heads != 0) return std::unexpected(execution_failure(fmt::format("d_model {} is not a multiple of n_heads {}", e.d_model, e.n_heads)));
    // Without the graph form there is no adaptor shape to test here; the host form checks the
    // frames it is given.
    if (!rt.adaptor_graph) return {};
    return check_adaptor_graph_shape(kept, e.d_model, rt.metadata.adaptor.merge_size, rt.metadata.adaptor.input_dim, rt.metadata.llm.d_model);
}

constexpr ConvStepLabels kConvLabels[] = {{"ggml_conv_1d(conv1)", "ggml_add(conv1_bias)", "ggml_gelu(conv1)", "ggml_add(conv1_bias)"},
                                          {"ggml_conv_1d(conv2)", "ggml_add(conv2_bias)", "ggml_gelu(conv2)", "ggml_add(conv2_bias)"}};

// A failed encoder graph as the family's error: a failed adaptor step, a build step, or the run.
MossTdEncoderError encoder_graph_failure(nn::GraphOnceError& f, bool adaptor_step_failed) {
    using S = nn::GraphOnceError::Stage;
    // Must come first: an adaptor step also fails during the build, and the stage alone would
    // report it as a plain graph error.
    if (adaptor_step_failed) return adaptor_failure(fmt::format("moss-transcribe-diarize adaptor graph failed at '{}': {}", f.label, f.cause));
    if (f.stage == S::Build) return MossTdEncoderError{MK::Graph, f.label, std::move(f.cause)};
    // Upload errors lead with their label and compute errors with a fixed phrase. For a remaining
    // stage the lead is null and the cause stands alone.
    const char* lead = f.stage == S::Upload ? f.label : f.stage == S::Compute ? "encoder+adaptor graph compute failed" : nullptr;
    return execution_failure(lead ? fmt::format("{}: {}", lead, f.cause) : std::move(f.cause));
}

}  // namespace

// Returns adaptor rows or, without the graph form, the first `kept` encoder frames. When `states`
// is given it also receives the states collected by the transformer stack, read back from the same
// run.
std::expected<std::vector<float>, MossTdEncoderError> run_moss_td_encoder_window(MossTdEncoderRuntime& rt, std::span<const float> mel, std::uint64_t kept,
                                                                                std::vector<std::vector<float>>* states) {
    if (auto ok = check_encoder_window(rt, mel, kept); !ok) return std::unexpected(std::move(ok.error()));
    const MossTdEncoderMetadata& e = rt.metadata.encoder;
    const MossTdAdaptorGraphWeights* adaptor = rt.adaptor_graph ? &*rt.adaptor_graph : nullptr;
    const std::uint64_t m = rt.metadata.adaptor.merge_size;
    std::vector<ggml_tensor*> kept_states;
    bool adaptor_step_failed = false;
    auto computed = nn::compute_graph_once(*rt.runner, [&](nn::GraphBuilder& b) {
        // The first ggml dimension is the contiguous one, so `mel` holds all frames of one mel
        // band before the next band.
        ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {kMossTdMelFrames, e.n_mels}, "moss_enc_mel", "ggml_new_tensor_2d(mel)", "ggml_set_input(mel)");
        // The second convolution's stride of 2 halves the time axis, and the length that results
        // has to fit the positional table added next.
        ggml_tensor* frames = nn::conv1d_gelu_stem(b, input, {rt.conv1_w, rt.conv1_b, {.s0 = 1, .p0 = 1}, kConvLabels[0]},
                                                   {rt.conv2_w, rt.conv2_b, {.s0 = 2, .p0 = 1}, kConvLabels[1]}, "ggml_permute(conv2)", "ggml_cont(conv2)");
        ggml_tensor* state = b.add(frames, rt.positions, "ggml_add(pos_embd)");
        const nn::TransformerBlockConfig block{e.d_model / e.n_heads, e.n_heads, e.max_source_positions, kMossTdEncoderNormEps, nn::FfnActivation::Gelu, false};
        state = nn::transformer_stack(b, state, block, rt.layers, states ? &kept_states : nullptr);
        ggml_tensor* encoded = nn::layer_norm(b, state, kMossTdEncoderNormEps, rt.out_norm_w, rt.out_norm_b, {"ggml_norm(out_norm)", "out_norm", "out_norm"});
        // Taken just before the adaptor is added. If the builder was good here and is not
        // afterwards, the failing step belongs to the adaptor, which decides the kind of error
        // reported.
        const bool built_so_far = b.ok();
        ggml_tensor* out = adaptor ? build_moss_adaptor_graph(b, *adaptor, encoded, kept, e.d_model, m)
                                   : b.view_2d(encoded, e.d_model, kept, e.d_model * sizeof(float), 0, "ggml_view_2d(valid_encoder)");
        adaptor_step_failed = adaptor && built_so_far && !b.ok();
        nn::GraphOnce io{{out}, {{input, mel, "moss_enc_mel", "could not upload mel features"}}, "ggml_set_output(adaptor_out)", "ggml_set_output(encoder_state)",
                        "ggml_prepare_outputs(adaptor_out)"};
        // Registered after the main output, which sets the order in which results are taken below.
        io.read(kept_states);
        return io;
    });
    if (!computed) return std::unexpected(encoder_graph_failure(computed.error(), adaptor_step_failed));
    std::vector<float> out = computed->next();
    // Follows the read of `out`, since `next` hands results over in turn; swapping the two would
    // mix states with the output.
    if (states) *states = computed->next(kept_states.size());
    // The host form's frames are not tested here because `run_moss_td_adaptor` tests its own
    // input.
    if (adaptor && !all_finite(out)) return std::unexpected(execution_failure("adaptor output contains non-finite values"));
    return out;
}

// The host form of the adaptor: linear1 with bias, SiLU, linear2 with bias, then a layer norm for
// each row. Bias, activation and norm are computed in double and stored as float.
std::expected<std::vector<float>, MossTdEncoderError> run_moss_td_adaptor(const MossTdAdaptorWeights& a, std::span<const float> frames) {
    const std::uint64_t I = a.input_dim, D = a.width, d = a.frame_width, m = a.merge_size;
    // The division rounds down, so `f * d != frames.size()` below catches a trailing partial
    // frame. An empty span passes with f = 0 if the widths agree.
    const std::uint64_t f = d == 0 ? 0 : frames.size() / d;
    if (d == 0 || f * d != frames.size() || m == 0 || f % m != 0 || d * m != I) {
        return std::unexpected(adaptor_failure(
            fmt::format("moss-transcribe-diarize host adaptor input shape is invalid: frame_count={} encoder_d_model={} values_len={}", f, d, frames.size())));
    }
    // Stops before the costly products, with the same message as a bad result.
    if (!all_finite(frames)) return std::unexpected(adaptor_failure(kAdaptorNonFinite));
    const std::uint64_t rows = f / m;
    // m consecutive frames, each d values, are one input row of I = m·d values. Both products run as
    // whole matrices, so each weight row is read once for every row.
    std::vector<float> hidden(rows * D), out(rows * D);
    // Work is counted in multiplications: each row costs I · D for linear1 and D · D for linear2.
    // Two rows with I = 8 and D = 3 make 2 · 3 · 11 = 66.
    const std::uint64_t threads = threads_for_work(rows * D * (I + D), a.threads);
    row_products_f32(frames, a.linear1, I, hidden, threads);
    // Parts are ranges of whole rows, so no two threads write the same values.
    for_thread_parts(rows, threads, [&](std::uint64_t r0, std::uint64_t r1) {
        for (float* h = hidden.data() + r0 * D; h != hidden.data() + r1 * D; h += D) {
            for (std::uint64_t o = 0; o < D; ++o) {
                const double s = static_cast<double>(a.bias1[o]) + h[o];
                // SiLU as s / (1 + e^-s): 0 stays 0 and 2 becomes about 1.76. For a very negative
                // s the exponential grows to infinity and the quotient goes to zero, not to NaN.
                h[o] = static_cast<float>(s / (1.0 + std::exp(-s)));
            }
        }
    });
    // Needs the activated `hidden` of every row, so it starts after the parallel pass above is
    // done.
    row_products_f32(hidden, a.linear2, D, out, threads);
    for_thread_parts(rows, threads, [&](std::uint64_t r0, std::uint64_t r1) {
        for (float* y = out.data() + r0 * D; y != out.data() + r1 * D; y += D) {
            // The bias has to be on the whole row before the mean is taken, hence a loop of its
            // own.
            for (std::uint64_t o = 0; o < D; ++o) y[o] = static_cast<float>(static_cast<double>(a.bias2[o]) + y[o]);
            double mean = 0;
            for (std::uint64_t o = 0; o < D; ++o) mean += y[o];
            mean /= static_cast<double>(D);
            double var = 0;
            for (std::uint64_t o = 0; o < D; ++o) var += (y[o] - mean) * (y[o] - mean);
            // The variance divides by D, not D - 1, and epsilon sits inside the root, so a row of
            // equal values does not divide by zero. Leaving epsilon aside, the row 1, 3 has mean 2
            // and variance 1 and becomes -1, 1 before the learned scale and shift.
            const double inv = 1.0 / std::sqrt(var / static_cast<double>(D) + kMossTdAdaptorNormEps);
            for (std::uint64_t o = 0; o < D; ++o) y[o] = static_cast<float>((y[o] - mean) * inv * a.norm_w[o] + a.norm_b[o]);
        }
    });
    // Finite inputs can still overflow in the products or in the casts to float, so the result is
    // tested again.
    if (!all_finite(out)) return std::unexpected(adaptor_failure(kAdaptorNonFinite));
    return out;
}

}  // namespace vestral::models::moss_td
