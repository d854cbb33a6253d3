#pragma once
// A network's weights placed on one runner, opened with the pack's weights on it: the projections
// used where those hold them, every other tensor declared in one static arena and filled from its
// host copy once all are declared (the first upload gives the arena its storage). Every step reports
// into the build's one first-failure collector, so a build reads as its list of steps with one check
// at the end. `Error` offers `graph_build(label, GgmlCpuGraphError)`, and `shape(text)` for the
// steps that refuse on their own; or it is plain text, a failure reading "label: cause".
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/first_failure.h"
#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::ggml_runtime {

// The runner under `runner_stage`, then `source`'s weights on its backend under `loaded_stage`
// (nothing loaded without a source), a failure kept as `make(stage, error)`.
template <class Error, class Make>
void open_weight_runner(FirstFailure<Error>& run, std::optional<GgmlGraphRunner>& runner, std::shared_ptr<const LoadedWeightSet>& loaded,
                        const GraphRunnerOptions& options, const RuntimeSource* source, Make make,
                        const char* loaded_stage = "load_gguf_weight_context", const char* runner_stage = "runner_init") {
    run.put(runner, [&] { return init_graph_runner_backend(options); }, labelled(make, runner_stage));
    if (source) loaded = run.take([&] { return load_gguf_weights_to_backend(*runner, *source); }, labelled(make, loaded_stage));
}

// The tensor `name` of the loaded weights; a missing one is kept as `missing(name)`. Once a step
// has failed nothing is looked up.
template <class Error, class Missing>
ggml_tensor* bind_loaded(FirstFailure<Error>& run, const LoadedWeightSet* loaded, const std::string& name, Missing&& missing) {
    if (!run) return nullptr;
    ggml_tensor* t = loaded ? loaded->find(name) : nullptr;
    if (t == nullptr) run.fail(missing(name));
    return t;
}

// The refusal of a projection the pack does not hold; `dropped_payload` says what became of its host copy.
inline std::string unbound_projection_text(std::string_view name, std::string_view dropped_payload) {
    return fmt::format("2-D linear '{}' could not be bound zero-copy from the runtime pack (loaded weight context missing or tensor absent); "
                       "host payload was {}",
                       name, dropped_payload);
}

// The handles of one layer, a struct of nothing but tensor pointers, in the order of its names.
template <class Layer>
inline constexpr std::size_t kLayerHandles = sizeof(Layer) / sizeof(ggml_tensor*);

// `count` layers bound by name, "{prefix}.{layer}.{suffix}", in order; a missing name is kept as
// `missing(name)` and nothing after it is looked up.
template <class Layer, class Error, class Missing>
std::vector<Layer> bind_loaded_layers(FirstFailure<Error>& run, const LoadedWeightSet* loaded, std::string_view prefix, std::uint64_t count,
                                      const std::array<const char*, kLayerHandles<Layer>>& suffixes, Missing&& missing) {
    static_assert(std::is_trivially_copyable_v<Layer> && sizeof(Layer) == kLayerHandles<Layer> * sizeof(ggml_tensor*));
    std::vector<Layer> layers;
    for (std::uint64_t i = 0; i < count && run; ++i) {
        std::array<ggml_tensor*, kLayerHandles<Layer>> slots{};
        for (std::size_t s = 0; s < slots.size(); ++s) slots[s] = bind_loaded(run, loaded, fmt::format("{}.{}.{}", prefix, i, suffixes[s]), missing);
        std::memcpy(&layers.emplace_back(), slots.data(), sizeof(Layer));
    }
    return layers;
}

template <class Error>
class WeightPlacement {
public:
    WeightPlacement(FirstFailure<Error>& run, StaticTensorArena& arena, const LoadedWeightSet* loaded, bool allow_rank4, std::string_view dropped_payload)
        : run_(run), arena_(arena), loaded_(loaded), allow_rank4_(allow_rank4), dropped_payload_(dropped_payload) {}

    ggml_tensor* bind(const std::string& name) {
        return bind(name, [this](const std::string& missing) { return shape_error(unbound_projection_text(missing, dropped_payload_)); });
    }

    // `name` from the loaded weights; a missing one is kept as `missing(name)`.
    template <class Missing>
    ggml_tensor* bind(const std::string& name, Missing&& missing) {
        return bind_loaded(run_, loaded_, name, std::forward<Missing>(missing));
    }

    // A loaded tensor viewed with `dims` (ne0 first) under `label`.
    ggml_tensor* reshaped(ggml_tensor* loaded, std::span<const std::uint64_t> dims, const char* label) {
        if (!run_) return nullptr;
        ArenaTensor t = reshape_loaded_weight(arena_, loaded, dims, label);
        return t ? *t : fail(label, t.error());
    }

    // A tensor of `type` (a quantized one stays quantized) and rank 1 to 4 under `label`; a refusal
    // is kept under `stage` when the caller names one.
    ggml_tensor* arena_typed(ggml_type type, std::span<const std::uint64_t> dims, const char* label, const char* stage = nullptr) {
        if (!run_) return nullptr;
        ArenaTensor t = arena_new_tensor(arena_, type, dims, label);
        return t ? *t : fail(stage ? stage : label, t.error());
    }

    // A tensor of `name`'s dims (f32 of `count` values, or f16) under `label`.
    ggml_tensor* arena_tensor(std::string_view name, std::span<const std::uint64_t> dims, std::uint64_t count, const char* label, bool f16) {
        if (!run_) return nullptr;
        ArenaTensorOutcome made = f16 ? arena_new_tensor_nd_f16(arena_, dims, label, allow_rank4_)
                                      : arena_new_tensor_nd_f32(arena_, dims, count, label, allow_rank4_);
        if (!made) return fail(label, made.error());
        if (auto* t = std::get_if<ggml_tensor*>(&*made)) return *t;
        run_.fail(shape_error(fmt::format("tensor '{}' has unsupported rank [{}]", name, fmt::join(dims, ", "))));
        return nullptr;
    }

    // A tensor of `name`'s dims declared now and filled from `values` (which the caller keeps) once
    // every tensor is declared; the upload is refused under `upload_label`, or else `label`.
    ggml_tensor* declare(std::string_view name, std::span<const std::uint64_t> dims, std::span<const float> values, const char* label,
                         bool f16 = false, const char* upload_label = nullptr) {
        ggml_tensor* t = arena_tensor(name, dims, values.size(), label, f16);
        later([this, t, values, label = upload_label ? upload_label : label, f16] { upload(t, values, label, f16); });
        return t;
    }
    // The same with the dims listed in place, the tensor named by its label.
    ggml_tensor* declare(std::initializer_list<std::uint64_t> dims, std::span<const float> values, const char* label) {
        return declare(label, std::span(dims.begin(), dims.size()), values, label);
    }
    // The same in f32 with values the queued upload keeps.
    ggml_tensor* declare_owned(const std::vector<std::uint64_t>& dims, std::vector<float> values, const char* label) {
        ggml_tensor* t = arena_tensor(label, dims, values.size(), label, false);
        later([this, t, values = std::move(values), label] { upload(t, values, label); });
        return t;
    }

    // `values` into a declared tensor, converted to f16 when `f16`; a refusal is kept under `stage`,
    // or else `label`.
    void upload(ggml_tensor* t, std::span<const float> values, const char* label, bool f16 = false, const char* stage = nullptr) {
        if (!run_) return;
        UploadResult ok = f16 ? upload_static_f32_as_f16(arena_, t, values, label) : upload_static_f32(arena_, t, values, label);
        if (!ok) upload_failed(stage ? stage : label, ok.error());
    }

    // A tensor's stored bytes copied unchanged; a refusal is kept under `stage`, or else `label`.
    void upload_bytes(ggml_tensor* t, std::span<const std::uint8_t> bytes, const char* label, const char* stage = nullptr) {
        if (!run_) return;
        Checked ok = upload_static_arena_tensor(arena_, t, bytes, label);
        if (!ok) upload_failed(stage ? stage : label, ok.error());
    }

    // When set, a failed upload is kept as this error of its label instead of the label's graph failure.
    std::function<Error(const char* label, const GgmlCpuGraphError& cause)> upload_failure;

    // An upload kept until every tensor is declared; `upload_queued` runs them in order.
    void later(std::function<void()> upload) { queued_.push_back(std::move(upload)); }
    void upload_queued() {
        for (const auto& upload : queued_) upload();
        queued_.clear();
    }

    // A refusal of the caller's own, kept unless a step failed before.
    void fail(Error e) { run_.fail(std::move(e)); }

private:
    void upload_failed(const char* label, GgmlCpuGraphError e) {
        if (upload_failure) {
            run_.fail(upload_failure(label, e));
        } else {
            fail(label, std::move(e));
        }
    }
    ggml_tensor* fail(const char* label, GgmlCpuGraphError e) {
        if constexpr (std::is_same_v<Error, std::string>) {
            run_.fail(fmt::format("{}: {}", label, e.to_string()));
        } else {
            run_.fail(Error::graph_build(label, std::move(e)));
        }
        return nullptr;
    }
    static Error shape_error(std::string text) {
        if constexpr (std::is_same_v<Error, std::string>) {
            return text;
        } else {
            return Error::shape(std::move(text));
        }
    }

    FirstFailure<Error>& run_;
    StaticTensorArena& arena_;
    const LoadedWeightSet* loaded_;
    bool allow_rank4_;
    std::string_view dropped_payload_;
    std::vector<std::function<void()>> queued_;
};

}  // namespace vestral::ggml_runtime
