#include "models/whisper/encoder/encoder_prelude.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "actors/job_steps.h"
#include "common/env.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_memory.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/encoder/prelude_binding.h"
#include "models/whisper/runtime/trace.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

namespace {

std::unexpected<WhisperExecutorError> prelude_failure(std::string message) {
    return std::unexpected(WhisperExecutorError::of(EK::PreludeExecution, std::move(message)));
}
std::unexpected<WhisperExecutorError> prelude_op_failure(const char* label, const GgmlCpuGraphError& error) {
    return std::unexpected(whisper_prelude_op_error(label, error));
}

struct PreludeHostValues {
    std::vector<std::uint16_t> conv1_w;
    std::vector<float> conv1_b;
    std::vector<std::uint16_t> conv2_w;
    std::vector<float> conv2_b;
    std::vector<float> positional;
};

std::expected<PreludeHostValues, WhisperExecutorError> prepare_prelude_values(const MaterializedWhisperEncoder& weights,
                                                                              const WhisperPreludeSpec& spec) {
    const MaterializedEncoderIndex index = index_materialized_encoder_weights(weights);
    std::array<const MaterializedWhisperTensor*, 5> found{};
    const std::array<const std::string*, 5> names{&spec.conv1.weight_name, &spec.conv1.bias_name,
                                                  &spec.conv2.weight_name, &spec.conv2.bias_name,
                                                  &spec.positional_name};
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = index.find(*names[i]);
        if (it == index.end()) {
            return prelude_failure(
                fmt::format("prelude tensor '{}' is missing from materialized encoder weights", *names[i]));
        }
        found[i] = it->second;
    }
    PreludeHostValues out;
    auto tail = [](const MaterializedWhisperTensor& t, std::uint64_t n) -> std::expected<std::vector<float>, WhisperExecutorError> {
        auto values = read_tensor_tail_f32(t, n);
        if (!values) return prelude_failure(values.error());
        return std::move(*values);
    };
    auto c1w = bind_whisper_prelude_conv_weights(*found[0], spec.conv1);
    if (!c1w) return std::unexpected(c1w.error());
    auto c1b = tail(*found[1], spec.conv1.out_channels);
    if (!c1b) return std::unexpected(c1b.error());
    auto c2w = bind_whisper_prelude_conv_weights(*found[2], spec.conv2);
    if (!c2w) return std::unexpected(c2w.error());
    auto c2b = tail(*found[3], spec.conv2.out_channels);
    if (!c2b) return std::unexpected(c2b.error());
    auto pos = slice_prelude_positional_embedding(*found[4], spec.projected_frames, spec.hidden);
    if (!pos) return std::unexpected(pos.error());
    return PreludeHostValues{std::move(*c1w), std::move(*c1b), std::move(*c2w), std::move(*c2b), std::move(*pos)};
}

std::expected<void, WhisperExecutorError> check_mel(const WhisperPreludeSpec& spec, const WhisperMelFeatures& mel) {
    if (mel.n_mels != spec.mel_bins || mel.n_frames != spec.mel_frames) {
        return std::unexpected(WhisperExecutorError::of(
            EK::MelInputSeam, fmt::format("mel shape mismatch from source '{}': got ({}, {}), expected ({}, {})",
                                          mel.source, mel.n_frames, mel.n_mels, spec.mel_frames, spec.mel_bins)));
    }
    if (mel.values.size() != mel.n_mels * mel.n_frames) {
        return std::unexpected(
            WhisperExecutorError::of(EK::MelInputSeam, fmt::format("mel value count mismatch from source '{}': got {}, expected {}",
                                                                   mel.source, mel.values.size(), mel.n_mels * mel.n_frames)));
    }
    return {};
}

struct PreludeWeights {
    ggml_tensor* conv1_w;
    ggml_tensor* conv1_b;
    ggml_tensor* conv2_w;
    ggml_tensor* conv2_b;
    ggml_tensor* positional;  // null on the direct way: a graph input then
};

// Builds, uploads and computes the prelude graph on the runner.
std::expected<WhisperPreludeOutput, WhisperExecutorError> run_prelude_graph(GgmlGraphRunner& runner,
                                                                            const PreludeWeights& w,
                                                                            const WhisperPreludeSpec& spec,
                                                                            const WhisperMelFeatures& mel,
                                                                            const PreludeHostValues* direct) {
    auto started = start_graph(runner);
    if (!started) return prelude_failure(started.error());
    RunnerGraph& g = *started;
    auto mel_t = runner_new_tensor_2d_f32(g, mel.n_frames, mel.n_mels, "mel");
    if (!mel_t) return prelude_op_failure("ggml_new_tensor_2d(mel)", mel_t.error());
    ggml_tensor* positional = w.positional;
    if (direct) {
        auto pos = runner_new_tensor_2d_f32(g, spec.hidden, spec.projected_frames, "encoder_positional");
        if (!pos) return prelude_op_failure("ggml_new_tensor_2d(encoder_positional)", pos.error());
        positional = pos->tensor;
    }
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return prelude_op_failure("ggml_set_input(mel)", ok.error());
    ggml_set_input(mel_t->tensor);
    if (direct) ggml_set_input(positional);
    auto conv = [&](ggml_tensor* kernel, ggml_tensor* input, ggml_tensor* bias, const WhisperConvSpec& c,
                    const ConvStepLabels& labels) {
        Conv2dParams p;
        p.s0 = c.stride;
        p.p0 = c.padding;
        p.d0 = c.dilation;
        return conv_bias_activation(g, ConvKind::Conv1d, kernel, input, p, bias, 0, labels);
    };
    auto c1 = conv(w.conv1_w, mel_t->tensor, w.conv1_b, spec.conv1,
                   {"ggml_conv_1d(conv1)", "ggml_add(conv1_bias)", "ggml_gelu(conv1)"});
    if (!c1) return prelude_op_failure(c1.error().label, c1.error().error);
    auto c2 = conv(w.conv2_w, c1->tensor, w.conv2_b, spec.conv2,
                   {"ggml_conv_1d(conv2)", "ggml_add(conv2_bias)", "ggml_gelu(conv2)"});
    if (!c2) return prelude_op_failure(c2.error().label, c2.error().error);
    auto permuted = checked_permute(g, c2->tensor, 1, 0, 2, 3);
    if (!permuted) {
        return prelude_op_failure(direct ? "ggml_transpose(conv2)" : "ggml_cont(conv2_transposed)", permuted.error());
    }
    auto transposed = checked_cont(g, permuted->tensor);
    if (!transposed) return prelude_op_failure("ggml_cont(conv2_transposed)", transposed.error());
    auto out = checked_add(g, transposed->tensor, positional);
    if (!out) return prelude_op_failure("ggml_add(encoder_positional)", out.error());
    if (auto ok = checked_set_output(g, out->tensor); !ok) return prelude_op_failure("ggml_set_output(encoder_prelude)", ok.error());
    const bool probe = env_var("VESTRAL_WHISPER_GGML_TRACE_PRELUDE").has_value();
    std::vector<ggml_tensor*> outputs{out->tensor};
    if (probe) {
        if (auto ok = checked_set_output(g, transposed->tensor); !ok) return prelude_op_failure("ggml_set_output(conv2_probe)", ok.error());
        outputs.push_back(transposed->tensor);
    }
    // Intermediates share memory once read: the convolutions' unfolded inputs and outputs, each held, took
    // 30 MB at Whisper tiny's width. The inputs go up after the allocation.
    if (auto ok = allocate_runner_graph(g, outputs, false); !ok) return prelude_op_failure("ggml_prepare_outputs(encoder_prelude)", ok.error());

    if (auto ok = upload_f32_input(g, mel_t->tensor, mel.values, "mel"); !ok) {
        return executor_failure(EK::PreludeExecution, fmt::format("could not upload mel feature input: {}", ok.error().to_string()), ok.error());
    }
    if (direct) {
        if (auto ok = upload_f32_input(g, positional, direct->positional, "encoder_positional"); !ok) {
            return executor_failure(EK::PreludeExecution,
                                    fmt::format("could not upload positional embedding '{}' for prelude compute: {}", spec.positional_name,
                                                ok.error().to_string()),
                                    ok.error());
        }
    }
    const std::uint64_t count = spec.projected_frames * spec.hidden;
    if (probe) {
        auto probed = compute_graph_output(g, transposed->tensor, count);
        if (!probed) {
            return executor_failure(EK::PreludeExecution, fmt::format("encoder prelude conv2 probe compute failed: {}", probed.error().to_string()),
                                    probed.error());
        }
        trace_whisper_stage("prelude_probe", "conv2_transposed", probed->values, spec.projected_frames, spec.hidden);
    }
    auto values = compute_graph_output(g, out->tensor, count);
    if (!values) {
        return executor_failure(EK::PreludeExecution, fmt::format("encoder prelude graph compute failed: {}", values.error().to_string()),
                                values.error());
    }
    return WhisperPreludeOutput{std::move(values->values), kWhisperPreludeRunnerName, spec.projected_frames, spec.hidden};
}

struct ArenaPrelude {
    StaticTensorArena arena;
    PreludeWeights weights;
};

// The kernels and biases (and, for the actor slot, the positional rows) in a static arena.
std::expected<ArenaPrelude, WhisperExecutorError> upload_prelude_arena(GgmlGraphRunner& runner,
                                                                       const WhisperPreludeSpec& spec,
                                                                       const PreludeHostValues& values, bool cached) {
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(cached ? 5 : 4));
    if (!arena) return prelude_op_failure(cached ? "cached_prelude_static_tensor_arena" : "static_tensor_arena", arena.error());
    const char* p = cached ? "cached_" : "";
    const std::string n1w = fmt::format("{}conv1_w", p), n1b = fmt::format("{}conv1_b", p);
    const std::string n2w = fmt::format("{}conv2_w", p), n2b = fmt::format("{}conv2_b", p);
    auto fail = [&](const std::string& what, const GgmlCpuGraphError& e) {
        return std::unexpected(whisper_prelude_op_error(what, e));
    };
    PreludeWeights w{};
    auto k1 = arena_new_tensor_3d_f16(*arena, spec.conv1.kernel, spec.conv1.in_channels, spec.conv1.out_channels, n1w.c_str());
    if (!k1) return fail(fmt::format("ggml_new_tensor_3d_f16({})", n1w), k1.error());
    auto b1 = arena_new_tensor_2d_f32(*arena, 1, spec.conv1.out_channels, n1b.c_str());
    if (!b1) return fail(fmt::format("ggml_new_tensor_2d({})", n1b), b1.error());
    auto k2 = arena_new_tensor_3d_f16(*arena, spec.conv2.kernel, spec.conv2.in_channels, spec.conv2.out_channels, n2w.c_str());
    if (!k2) return fail(fmt::format("ggml_new_tensor_3d_f16({})", n2w), k2.error());
    auto b2 = arena_new_tensor_2d_f32(*arena, 1, spec.conv2.out_channels, n2b.c_str());
    if (!b2) return fail(fmt::format("ggml_new_tensor_2d({})", n2b), b2.error());
    w = {*k1, *b1, *k2, *b2, nullptr};
    if (cached) {
        auto pos = arena_new_tensor_2d_f32(*arena, spec.hidden, spec.projected_frames, "cached_encoder_positional");
        if (!pos) return fail("ggml_new_tensor_2d(cached_encoder_positional)", pos.error());
        w.positional = *pos;
    }
    auto upload_error = [&](const char* which, const std::string& name, const std::string& label,
                            const GgmlCpuGraphError& e) -> std::unexpected<WhisperExecutorError> {
        if (cached) return fail(fmt::format("upload {}", label), e);
        return executor_failure(EK::PreludeExecution, fmt::format("could not upload {} '{}' into prelude arena: {}", which, name, e.to_string()), e);
    };
    if (auto ok = upload_static_f16(*arena, w.conv1_w, values.conv1_w, n1w.c_str()); !ok)
        return upload_error("conv1 weight", spec.conv1.weight_name, n1w, ok.error());
    if (auto ok = upload_static_f32(*arena, w.conv1_b, values.conv1_b, n1b.c_str()); !ok)
        return upload_error("conv1 bias", spec.conv1.bias_name, n1b, ok.error());
    if (auto ok = upload_static_f16(*arena, w.conv2_w, values.conv2_w, n2w.c_str()); !ok)
        return upload_error("conv2 weight", spec.conv2.weight_name, n2w, ok.error());
    if (auto ok = upload_static_f32(*arena, w.conv2_b, values.conv2_b, n2b.c_str()); !ok)
        return upload_error("conv2 bias", spec.conv2.bias_name, n2b, ok.error());
    if (cached) {
        if (auto ok = upload_static_f32(*arena, w.positional, values.positional, "cached_encoder_positional"); !ok)
            return upload_error("positional", spec.positional_name, "cached_encoder_positional", ok.error());
    }
    return ArenaPrelude{std::move(*arena), w};
}

}  // namespace

std::expected<WhisperPreludeSpec, WhisperExecutorError> whisper_prelude_spec(const MaterializedWhisperRuntime& runtime,
                                                                            const WhisperMelFeatures& mel) {
    auto b = bind_whisper_encoder_prelude(runtime.encoder, mel.n_mels, mel.n_frames,
                                          runtime.metadata.encoder_embedding_length, runtime.metadata.mels_count);
    if (!b) return std::unexpected(b.error().to_executor_error());
    auto conv = [](const WhisperConvBinding& c) {
        return WhisperConvSpec{c.weight_name, c.bias_name, c.kernel, c.in_channels, c.out_channels, c.stride, c.padding, c.dilation};
    };
    return WhisperPreludeSpec{conv(b->conv1),      conv(b->conv2),       b->positional.name, b->positional.sequence_length,
                              b->mel_bins,         b->mel_frames,        b->projected_frames, b->hidden};
}

std::expected<std::vector<std::uint16_t>, WhisperExecutorError> bind_whisper_prelude_conv_weights(
    const MaterializedWhisperTensor& tensor, const WhisperConvSpec& conv) {
    std::vector<std::uint16_t> values;
    if (const auto* f32 = std::get_if<std::vector<float>>(&tensor.values)) {
        auto halves = finite_f32_to_f16(*f32);
        if (!halves) return prelude_failure(fmt::format("prelude tensor '{}' contains non-finite values", tensor.name));
        values = std::move(*halves);
    } else if (const auto* f16 = std::get_if<std::vector<std::uint16_t>>(&tensor.values)) {
        values = *f16;
    } else {
        return prelude_failure(fmt::format("prelude tensor '{}' has quantized ggml type {}, expected f16/f32", tensor.name,
                                           tensor.ggml_type));
    }
    if (values.size() != tensor.element_count) {
        return prelude_failure(fmt::format("prelude tensor '{}' materialized {} values but metadata expects {}",
                                           tensor.name, values.size(), tensor.element_count));
    }
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(conv.kernel, conv.in_channels, &product) ||
        __builtin_mul_overflow(product, conv.out_channels, &product)) {
        return prelude_failure(fmt::format("conv weight '{}' shape overflow for [{}x{}x{}]", tensor.name, conv.kernel,
                                           conv.in_channels, conv.out_channels));
    }
    if (values.size() != product) {
        return prelude_failure(fmt::format("conv weight '{}' has {} values but expected {} for [{}x{}x{}]", tensor.name,
                                           values.size(), product, conv.kernel, conv.in_channels, conv.out_channels));
    }
    return values;
}

std::expected<std::vector<float>, WhisperExecutorError> slice_prelude_positional_embedding(
    const MaterializedWhisperTensor& tensor, std::uint64_t projected_frames, std::uint64_t hidden) {
    auto all = read_tensor_tail_f32(tensor, tensor.element_count);
    if (!all) return prelude_failure(all.error());
    if (tensor.dims.size() != 2) {
        return prelude_failure(fmt::format("positional tensor '{}' must be rank-2, got dims [{}]", tensor.name,
                                           fmt::join(tensor.dims, ", ")));
    }
    std::uint64_t positions = 0;
    if (tensor.dims[1] == hidden) {
        positions = tensor.dims[0];
    } else if (tensor.dims[0] == hidden) {
        positions = tensor.dims[1];
    } else {
        return prelude_failure(fmt::format("positional tensor '{}' dims [{}] do not match expected hidden_size={}",
                                           tensor.name, fmt::join(tensor.dims, ", "), hidden));
    }
    if (positions < projected_frames) {
        return prelude_failure(fmt::format("positional tensor '{}' has {} positions but prelude requires {}",
                                           tensor.name, positions, projected_frames));
    }
    all->resize(projected_frames * hidden);
    return std::move(*all);
}

std::expected<WhisperPreludeOutput, WhisperExecutorError> whisper_encoder_prelude_graph(
    const MaterializedWhisperEncoder& weights, const WhisperPreludeSpec& spec, const WhisperMelFeatures& mel,
    std::uint8_t placement) {
    if (auto ok = check_mel(spec, mel); !ok) return std::unexpected(ok.error());
    if (spec.projected_frames > spec.positional_capacity) {
        return std::unexpected(WhisperExecutorError::of(
            EK::PreludePrimitiveUnsupported, "encoder.positional_embedding.slice",
            fmt::format("projected frames {} exceed positional capacity {}", spec.projected_frames,
                        spec.positional_capacity)));
    }
    auto runner = init_graph_runner_backend(whisper_encoder_prelude_graph_config(placement));
    if (!runner) {
        return executor_failure(EK::PreludeExecution, fmt::format("could not initialize ggml cpu graph runner: {}", runner.error().to_string()),
                                runner.error());
    }
    auto values = prepare_prelude_values(weights, spec);
    if (!values) return std::unexpected(values.error());
    auto arena = upload_prelude_arena(*runner, spec, *values, false);
    if (!arena) return std::unexpected(arena.error());
    return run_prelude_graph(*runner, arena->weights, spec, mel, &*values);
}

std::expected<WhisperPreludeOutput, WhisperExecutorError> build_whisper_encoder_prelude(
    CachedPreludeRuntime& slot, const MaterializedWhisperEncoder& weights, const WhisperPreludeSpec& spec,
    const WhisperMelFeatures& mel, std::uint8_t placement) {
    const GraphRunnerOptions options = whisper_encoder_prelude_graph_config(placement);
    const bool reuse = slot.built && slot.built->spec == spec && slot.built->options == options;
    if (env_var("VESTRAL_WHISPER_GGML_TRACE")) {
        write_trace_line(fmt::format("vestral_whisper_ggml_trace stage=encoder_prelude_runtime event=detail status={}", reuse ? "reused" : "ok"));
    }
    if (!reuse) {
        auto runner = init_graph_runner_backend(options);
        if (!runner) {
            return executor_failure(EK::PreludeExecution,
                                    fmt::format("could not initialize cached prelude graph runner: {}", runner.error().to_string()), runner.error());
        }
        auto values = prepare_prelude_values(weights, spec);
        if (!values) return std::unexpected(values.error());
        auto arena = upload_prelude_arena(*runner, spec, *values, true);
        if (!arena) return std::unexpected(arena.error());
        const PreludeWeights& w = arena->weights;
        slot.built.reset();
        slot.built.emplace(CachedPreludeRuntime::Built{spec, options, std::move(*runner), std::move(arena->arena),
                                                       w.conv1_w, w.conv1_b, w.conv2_w, w.conv2_b, w.positional});
    }
    if (!slot.built) {
        return std::unexpected(WhisperExecutorError::of(EK::RuntimeOwnership, "encoder_prelude",
                                                        "actor prelude runtime was not initialized"));
    }
    CachedPreludeRuntime::Built& b = *slot.built;
    if (auto ok = check_mel(b.spec, mel); !ok) return std::unexpected(ok.error());
    // The graph's memory is most of what a run takes and cheap to take again: the slot keeps the
    // runner's threads and the weights only.
    return actors::run_and_release_scheduler(
        [&] { return run_prelude_graph(b.runner, {b.conv1_w, b.conv1_b, b.conv2_w, b.conv2_b, b.positional}, b.spec, mel, nullptr); },
        [&] { return release_runner_scheduler(b.runner); },
        [](const char*, const GgmlCpuGraphError& cause) {
            return caused_by(WhisperExecutorError::of(EK::PreludeExecution,
                                                      fmt::format("could not release transient prelude working set: {}", cause.to_string())),
                             cause);
        });
}

std::uint64_t whisper_prelude_bytes(const CachedPreludeRuntime& slot) {
    if (!slot.built) return 0;
    std::uint64_t bytes = static_arena_bytes(slot.built->arena);
    if (slot.built->runner.step_pool) bytes += idle_step_buffer_bytes(*slot.built->runner.step_pool);
    return bytes;
}

}  // namespace vestral::models::whisper
