/*
 * Computes the encoder's input from mel features: two convolutions with GELU, a transpose to one
 * row per frame, and the positional rows added. Two entry points share run_prelude_graph.
 * whisper_encoder_prelude_graph makes a runner and a weight arena for a single call and sends the
 * positional rows as a graph input; build_whisper_encoder_prelude keeps both in a slot, positional
 * rows included, and rebuilds them when the spec or the runner options change. Both check the mel
 * against the spec before the graph runs, and weights are converted on the host before they are
 * uploaded.
 */
#include "models/whisper/encoder/encoder_prelude.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "actors/job_steps.h"
#include "common/env.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runner_options.h"
#include "models/whisper/runtime/trace.h"
#include "nn/conv1d_gelu_stem.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

namespace {

WhisperExecutorError prelude_error(std::string message) { return WhisperExecutorError::of(EK::PreludeExecution, std::move(message)); }
std::unexpected<WhisperExecutorError> prelude_failure(std::string message) { return std::unexpected(prelude_error(std::move(message))); }
std::unexpected<WhisperExecutorError> prelude_op_failure(const std::string& label, const GgmlCpuGraphError& error) {
    return std::unexpected(whisper_prelude_op_error(label, error));
}

// Kernels as f16, biases and positional rows as f32.
struct PreludeHostValues {
    // The vector type held picks the tensor type later: upload_prelude_arena makes an f16 tensor
    // for 16-bit values and an f32 tensor otherwise.
    StaticPayload conv1_w, conv1_b, conv2_w, conv2_b, positional;
};

std::expected<PreludeHostValues, WhisperExecutorError> prepare_prelude_values(const MaterializedWhisperEncoder& weights,
                                                                              const WhisperPreludeSpec& spec) {
    const MaterializedEncoderIndex index = index_materialized_encoder_weights(weights);
    std::array<const MaterializedWhisperTensor*, 5> found{};
    // The order is the index into `found` used below: weight and bias of conv1, weight and bias of
    // conv2, positional.
    const std::array<const std::string*, 5> names{&spec.conv1.weight_name, &spec.conv1.bias_name,
                                                  &spec.conv2.weight_name, &spec.conv2.bias_name,
                                                  &spec.positional_name};
    FirstFailure<WhisperExecutorError> read;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = index.find(*names[i]);
        read.refuse_if(it == index.end(), [&] {
            return prelude_error(fmt::format("prelude tensor '{}' is missing from materialized encoder weights", *names[i]));
        });
        // A missing name leaves a null entry. The reads below dereference these entries, so they
        // rely on being skipped once a refusal is held.
        if (it != index.end()) found[i] = it->second;
    }
    PreludeHostValues out;
    out.conv1_w = read.take([&] { return bind_whisper_prelude_conv_weights(*found[0], spec.conv1); });
    // A bias stored with a leading dimension of 1 reads the same as a plain vector, since the last
    // out_channels values are taken.
    out.conv1_b = read.take([&] { return read_tensor_tail_f32(*found[1], spec.conv1.out_channels); }, prelude_error);
    out.conv2_w = read.take([&] { return bind_whisper_prelude_conv_weights(*found[2], spec.conv2); });
    out.conv2_b = read.take([&] { return read_tensor_tail_f32(*found[3], spec.conv2.out_channels); }, prelude_error);
    out.positional = read.take([&] { return slice_prelude_positional_embedding(*found[4], spec.projected_frames, spec.hidden); });
    return std::move(read).result(std::move(out));
}

// The graph's mel input takes its shape from n_frames and n_mels and its data from `values`, so
// the count has to agree: 80 bins by 3000 frames need 240000 values.
std::expected<void, WhisperExecutorError> check_mel(const WhisperPreludeSpec& spec, const WhisperMelFeatures& mel) {
    FirstFailure<WhisperExecutorError> checked;
    checked
        .refuse_if(mel.n_mels != spec.mel_bins || mel.n_frames != spec.mel_frames, [&] {
            return WhisperExecutorError::of(EK::MelInputSeam, fmt::format("mel shape mismatch from source '{}': got ({}, {}), expected ({}, {})",
                                                                          mel.source, mel.n_frames, mel.n_mels, spec.mel_frames, spec.mel_bins));
        })
        .refuse_if(mel.values.size() != mel.n_mels * mel.n_frames, [&] {
            return WhisperExecutorError::of(EK::MelInputSeam, fmt::format("mel value count mismatch from source '{}': got {}, expected {}",
                                                                          mel.source, mel.values.size(), mel.n_mels * mel.n_frames));
        });
    return std::move(checked).result();
}

constexpr ConvStepLabels kConvLabels[] = {{"ggml_conv_1d(conv1)", "ggml_add(conv1_bias)", "ggml_gelu(conv1)"},
                                          {"ggml_conv_1d(conv2)", "ggml_add(conv2_bias)", "ggml_gelu(conv2)"}};

nn::Conv1dGeluStage conv_stage(ggml_tensor* kernel, ggml_tensor* bias, const WhisperConvBinding& c, const ConvStepLabels& labels) {
    return {kernel, bias, {.s0 = c.stride, .p0 = c.padding, .d0 = c.dilation}, labels};
}

// A failed prelude graph as the prelude's error; with the probe read, a failed compute is the probe's.
WhisperExecutorError prelude_graph_error(const nn::GraphOnceError& e, bool probe) {
    using S = nn::GraphOnceError::Stage;
    if (e.stage == S::Start) return prelude_error(e.cause);
    if (e.stage == S::Build) return whisper_prelude_op_error(e.label, e.refusal);
    // An upload brings its own message as the label. What is left is the compute, whose message
    // depends on the probe.
    const char* lead = e.stage == S::Upload ? e.label : probe ? "encoder prelude conv2 probe compute failed" : "encoder prelude graph compute failed";
    return whisper_cause_error(EK::PreludeExecution, lead, e.refusal);
}

// Builds, uploads and computes the prelude graph on the runner.
std::expected<WhisperPreludeOutput, WhisperExecutorError> run_prelude_graph(GgmlGraphRunner& runner,
                                                                            const PreludeArena& w,
                                                                            const WhisperPreludeSpec& spec,
                                                                            const WhisperMelFeatures& mel,
                                                                            const PreludeHostValues* direct) {
    const bool probe = env_var("VESTRAL_WHISPER_GGML_TRACE_PRELUDE").has_value();
    const std::uint64_t count = spec.projected_frames * spec.hidden;
    // Kept outside the callback because io.uploads below takes its c_str(): the text must still
    // exist when an upload fails, after the callback has returned.
    const std::string positional_upload = fmt::format("could not upload positional embedding '{}' for prelude compute", spec.positional_name);
    // Intermediates share memory once read: the convolutions' unfolded inputs and outputs, each held, took
    // 30 MB at Whisper tiny's width. The inputs go up after the allocation.
    constexpr nn::ReadBackLabels kLabels{"ggml_set_output(encoder_prelude)", "ggml_set_output(conv2_probe)", "ggml_prepare_outputs(encoder_prelude)"};
    auto read = nn::read_back_once(runner, kLabels, [&](GraphBuilder& b) {
        // The first dimension is the frame axis, so the mel values lie bin after bin, each with
        // all its frames in a row.
        ggml_tensor* mel_t = nn::declare_input(b, GGML_TYPE_F32, {mel.n_frames, mel.n_mels}, "mel", "ggml_new_tensor_2d(mel)", "ggml_set_input(mel)");
        // `direct` must be given exactly when the arena was made without the positional rows; the
        // arena's positional tensor is null then.
        ggml_tensor* positional = direct ? nn::declare_input(b, GGML_TYPE_F32, {spec.hidden, spec.projected_frames}, "encoder_positional",
                                                             "ggml_new_tensor_2d(encoder_positional)", "ggml_set_input(encoder_positional)")
                                         : w.positional;
        // The stem returns one row of `hidden` values per frame, the shape of the positional rows,
        // so the sum below needs no broadcast.
        ggml_tensor* transposed = nn::conv1d_gelu_stem(b, mel_t, conv_stage(w.conv1_w, w.conv1_b, spec.conv1, kConvLabels[0]),
                                                       conv_stage(w.conv2_w, w.conv2_b, spec.conv2, kConvLabels[1]),
                                                       direct ? "ggml_transpose(conv2)" : "ggml_cont(conv2_transposed)", "ggml_cont(conv2_transposed)");
        nn::ReadBackGraph io{{b.add(transposed, positional, "ggml_add(encoder_positional)"), count}, {}, count,
                             {{mel_t, mel.values, "mel", "could not upload mel feature input"}}};
        // Marking the convolution output as a tap keeps its memory from being reused before it is
        // read.
        if (probe) io.taps.push_back(transposed);
        // The get throws for a payload that is not float; slice_prelude_positional_embedding,
        // which fills this field, yields floats.
        if (direct) io.uploads.push_back({positional, std::get<std::vector<float>>(direct->positional), "encoder_positional", positional_upload.c_str()});
        return io;
    });
    if (!read) return std::unexpected(prelude_graph_error(read.error(), probe));
    if (probe) trace_whisper_stage("prelude_probe", "conv2_transposed", read->taps.front(), spec.projected_frames, spec.hidden);
    return WhisperPreludeOutput{std::move(read->result), kWhisperPreludeRunnerName, spec.projected_frames, spec.hidden};
}

// The kernels and biases (and, for the actor slot, the positional rows) in a static arena.
std::expected<PreludeArena, WhisperExecutorError> upload_prelude_arena(GgmlGraphRunner& runner,
                                                                       const WhisperPreludeSpec& spec,
                                                                       const PreludeHostValues& values, bool cached) {
    // The context is sized for the number of tensors made below; another slot needs a larger count
    // here.
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(cached ? 5 : 4));
    if (!arena) return prelude_op_failure(cached ? "cached_prelude_static_tensor_arena" : "static_tensor_arena", arena.error());
    const char* p = cached ? "cached_" : "";
    // Kernels are f16 [kernel, in, out]; biases and positional rows f32 [width, rows].
    struct Slot {
        std::string name;
        const StaticPayload& values;
        std::uint64_t ne0, ne1, ne2;
        const char* which;
        const std::string& source;
    };
    // The order is fixed by the return statement, which picks tensors by index. A bias has the
    // shape [1, channels], so each channel's one value spreads over the frames when added. ne2 is
    // 0 for the two-dimensional tensors and is not read for them.
    std::vector<Slot> slots{
        {fmt::format("{}conv1_w", p), values.conv1_w, spec.conv1.kernel, spec.conv1.in_channels, spec.conv1.out_channels, "conv1 weight", spec.conv1.weight_name},
        {fmt::format("{}conv1_b", p), values.conv1_b, 1, spec.conv1.out_channels, 0, "conv1 bias", spec.conv1.bias_name},
        {fmt::format("{}conv2_w", p), values.conv2_w, spec.conv2.kernel, spec.conv2.in_channels, spec.conv2.out_channels, "conv2 weight", spec.conv2.weight_name},
        {fmt::format("{}conv2_b", p), values.conv2_b, 1, spec.conv2.out_channels, 0, "conv2 bias", spec.conv2.bias_name}};
    if (cached) slots.push_back({"cached_encoder_positional", values.positional, spec.hidden, spec.projected_frames, 0, "positional", spec.positional_name});
    // Every tensor exists before the first upload places the arena's storage.
    std::vector<ggml_tensor*> made;
    for (const Slot& slot : slots) {
        const bool f16 = std::holds_alternative<std::vector<std::uint16_t>>(slot.values);
        auto t = f16 ? arena_new_tensor_3d_f16(*arena, slot.ne0, slot.ne1, slot.ne2, slot.name.c_str())
                     : arena_new_tensor_2d_f32(*arena, slot.ne0, slot.ne1, slot.name.c_str());
        // The format text is chosen at run time, so it has to go through fmt::runtime; fmt
        // otherwise wants a format it can check at compile time.
        if (!t) return prelude_op_failure(fmt::format(fmt::runtime(f16 ? "ggml_new_tensor_3d_f16({})" : "ggml_new_tensor_2d({})"), slot.name), t.error());
        made.push_back(*t);
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        auto ok = upload_static_payload(*arena, made[i], slot.values, slot.name.c_str());
        if (ok) continue;
        // The slot's arena reports the arena tensor's name; the single-call arena names the source
        // weight instead.
        if (cached) return prelude_op_failure(fmt::format("upload {}", slot.name), ok.error());
        return cause_failure(EK::PreludeExecution, fmt::format("could not upload {} '{}' into prelude arena", slot.which, slot.source), ok.error());
    }
    // The tensors live in the arena and travel with it, so the PreludeArena must outlive the
    // graphs that use them.
    return PreludeArena{std::move(*arena), made[0], made[1], made[2], made[3], cached ? made[4] : nullptr};
}

// A new runner and arena for the slot, in place of what it held.
std::expected<void, WhisperExecutorError> rebuild_prelude(CachedPreludeRuntime& slot, const MaterializedWhisperEncoder& weights,
                                                          const WhisperPreludeSpec& spec, const GraphRunnerOptions& options) {
    // The new runner, values and arena are all made before the slot is touched, so a failure
    // leaves the former contents usable. For that time the old and new weights are both held.
    auto runner = init_graph_runner_backend(options);
    if (!runner) return cause_failure(EK::PreludeExecution, "could not initialize cached prelude graph runner", runner.error());
    return and_then(prepare_prelude_values(weights, spec), [&](PreludeHostValues values) {
        return and_then(upload_prelude_arena(*runner, spec, values, true), [&](PreludeArena arena) -> std::expected<void, WhisperExecutorError> {
            slot.built.reset();
            // spec and options are stored as the key that the next call is compared with.
            slot.built.emplace(CachedPreludeRuntime::Built{spec, options, std::move(*runner), std::move(arena)});
            return {};
        });
    });
}

}  // namespace

std::expected<WhisperPreludeSpec, WhisperExecutorError> whisper_prelude_spec(const MaterializedWhisperRuntime& runtime,
                                                                            const WhisperMelFeatures& mel) {
    // The mel's own shape takes part in the binding, so a spec fits that one shape, and check_mel
    // tests the mel of each run against it.
    auto b = bind_whisper_encoder_prelude(runtime.encoder, mel.n_mels, mel.n_frames,
                                          runtime.metadata.encoder_embedding_length, runtime.metadata.mels_count);
    return transform_value(transform_error(std::move(b), [](const WhisperPreludeBindingError& e) { return e.to_executor_error(); }),
                           [&](const WhisperEncoderPreludeBinding& b) {
                               // The initialiser goes by position, and several neighbours are
                               // plain counts, so it must follow the field order exactly. `b` is
                               // the lambda's own binding here; the outer one has been moved from.
                               return WhisperPreludeSpec{b.conv1, b.conv2, b.positional.name, b.positional.sequence_length,
                                                         b.mel_bins,    b.mel_frames,    b.projected_frames, b.hidden};
                           });
}

// Brings a kernel to f16 in three steps: convert or copy the values, compare their number with the
// tensor's metadata, then with kernel x in x out. For a kernel of 3 with 80 inputs and 384 outputs
// that is 92160 values.
std::expected<std::vector<std::uint16_t>, WhisperExecutorError> bind_whisper_prelude_conv_weights(
    const MaterializedWhisperTensor& tensor, const WhisperConvBinding& conv) {
    std::vector<std::uint16_t> values;
    if (const auto* f32 = std::get_if<std::vector<float>>(&tensor.values)) {
        // Infinities and NaN are refused during the conversion, as one of them would spread
        // through the convolution's output.
        auto halves = finite_f32_to_f16(*f32);
        if (!halves) return prelude_failure(fmt::format("prelude tensor '{}' contains non-finite values", tensor.name));
        values = std::move(*halves);
    } else if (const auto* f16 = std::get_if<std::vector<std::uint16_t>>(&tensor.values)) {
        values = *f16;
    } else {
        // Quantized blocks are not decoded here, and the arena makes kernels as f16 tensors only.
        return prelude_failure(fmt::format("prelude tensor '{}' has quantized ggml type {}, expected f16/f32", tensor.name,
                                           tensor.ggml_type));
    }
    if (values.size() != tensor.element_count) {
        return prelude_failure(fmt::format("prelude tensor '{}' materialized {} values but metadata expects {}",
                                           tensor.name, values.size(), tensor.element_count));
    }
    std::uint64_t product = 0;
    // A wrapped product could equal the real number of values by chance and let wrong dimensions
    // through, so overflow is refused before the comparison.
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
    // The dimension equal to `hidden` is the row width, and the other one is the number of
    // positions; the second dimension is tried first. This only counts positions: the values are
    // not reordered and are taken as `hidden` values in a row for each position.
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
    // Keeps the first positions: from 1500 rows at hidden 384, a request for 750 frames keeps
    // 288000 of 576000 values. The check on positions above is what makes this a cut, since a
    // resize to a larger size would fill up with zeros.
    all->resize(projected_frames * hidden);
    return std::move(*all);
}

std::expected<WhisperPreludeOutput, WhisperExecutorError> whisper_encoder_prelude_graph(
    const MaterializedWhisperEncoder& weights, const WhisperPreludeSpec& spec, const WhisperMelFeatures& mel,
    ggml_runtime::GraphBackendKind placement) {
    FirstFailure<WhisperExecutorError> checked;
    checked.take(check_mel(spec, mel));
    // Refused before a runner is made: there are no positional rows beyond the capacity to add to
    // the extra frames.
    checked.refuse_if(spec.projected_frames > spec.positional_capacity, [&] {
        return WhisperExecutorError::of(EK::PreludePrimitiveUnsupported, "encoder.positional_embedding.slice",
                                        fmt::format("projected frames {} exceed positional capacity {}", spec.projected_frames, spec.positional_capacity));
    });
    if (!checked) return std::move(checked).failure();
    auto runner = init_graph_runner_backend(whisper_encoder_prelude_graph_config(placement));
    if (!runner) return cause_failure(EK::PreludeExecution, "could not initialize ggml cpu graph runner", runner.error());
    return and_then(prepare_prelude_values(weights, spec), [&](PreludeHostValues values) {
        // false leaves the positional rows out of the arena, which is why the run gets &values to
        // send them itself.
        return and_then(upload_prelude_arena(*runner, spec, values, false),
                        [&](PreludeArena arena) { return run_prelude_graph(*runner, arena, spec, mel, &values); });
    });
}

// Control runs in this order: compare the slot with the request, rebuild if they differ, check the
// mel, run the graph, then release the scheduler. A mel that fails the check leaves the slot in
// place.
std::expected<WhisperPreludeOutput, WhisperExecutorError> build_whisper_encoder_prelude(
    CachedPreludeRuntime& slot, const MaterializedWhisperEncoder& weights, const WhisperPreludeSpec& spec,
    const WhisperMelFeatures& mel, ggml_runtime::GraphBackendKind placement) {
    const GraphRunnerOptions options = whisper_encoder_prelude_graph_config(placement);
    // `weights` is read only on a rebuild and is not compared, so a slot has to stay with one
    // encoder.
    const bool reuse = slot.built && slot.built->spec == spec && slot.built->options == options;
    if (env_var("VESTRAL_WHISPER_GGML_TRACE")) {
        write_trace_line(fmt::format("vestral_whisper_ggml_trace stage=encoder_prelude_runtime event=detail status={}", reuse ? "reused" : "ok"));
    }
    FirstFailure<WhisperExecutorError> ready;
    if (!reuse) ready.take([&] { return rebuild_prelude(slot, weights, spec, options); });
    ready.refuse_if(!slot.built, [] {
        return WhisperExecutorError::of(EK::RuntimeOwnership, "encoder_prelude", "actor prelude runtime was not initialized");
    });
    // Comes after the refusal above so that slot.built is known to hold a value.
    ready.then([&] { return check_mel(slot.built->spec, mel); });
    if (!ready) return std::move(ready).failure();
    CachedPreludeRuntime::Built& b = *slot.built;
    // The graph's memory is most of what a run takes and cheap to take again: the slot keeps the
    // runner's threads and the weights only.
    return actors::run_and_release_scheduler(
        [&] { return run_prelude_graph(b.runner, b.weights, b.spec, mel, nullptr); },
        [&] { return release_runner_scheduler(b.runner); },
        [](const char*, const GgmlCpuGraphError& cause) {
            return whisper_cause_error(EK::PreludeExecution, "could not release transient prelude working set", cause);
        });
}

// An empty slot counts as 0; otherwise the figure covers what the runner keeps between runs
// together with the arena.
std::uint64_t whisper_prelude_bytes(const CachedPreludeRuntime& slot) {
    return slot.built ? kept_runner_bytes(slot.built->runner, slot.built->weights.arena) : 0;
}

}  // namespace vestral::models::whisper
