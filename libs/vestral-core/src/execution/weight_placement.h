#pragma once
// A network's weights placed on one runner: the projections used where the pack's loaded weights
// hold them, every other tensor declared in one static arena and filled from its host copy once
// all are declared (the first upload gives the arena its storage). Every step reports into the
// build's one first-failure collector, so a build reads as its list of steps with one check at
// the end. `Error` offers `graph_build(label, GgmlCpuGraphError)` and `shape(text)`.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/first_failure.h"
#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::ggml_runtime {

template <class Error>
class WeightPlacement {
public:
    // `dropped_payload` ends the text of a projection the pack does not hold: what became of its host copy.
    WeightPlacement(FirstFailure<Error>& run, StaticTensorArena& arena, const LoadedWeightSet* loaded, bool allow_rank4, std::string_view dropped_payload)
        : run_(run), arena_(arena), loaded_(loaded), allow_rank4_(allow_rank4), dropped_payload_(dropped_payload) {}

    ggml_tensor* bind(const std::string& name) {
        if (!run_) return nullptr;
        ggml_tensor* t = loaded_ ? loaded_->find(name) : nullptr;
        if (t == nullptr) {
            run_.fail(Error::shape(fmt::format("2-D linear '{}' could not be bound zero-copy from the runtime pack (loaded weight context missing "
                                               "or tensor absent); host payload was {}",
                                               name, dropped_payload_)));
        }
        return t;
    }

    // A tensor of `name`'s dims (f32 of `count` values, or f16) under `label`.
    ggml_tensor* arena_tensor(std::string_view name, std::span<const std::uint64_t> dims, std::uint64_t count, const char* label, bool f16) {
        if (!run_) return nullptr;
        ArenaTensorOutcome made = f16 ? arena_new_tensor_nd_f16(arena_, dims, label, allow_rank4_)
                                      : arena_new_tensor_nd_f32(arena_, dims, count, label, allow_rank4_);
        if (!made) return fail(label, made.error());
        if (auto* t = std::get_if<ggml_tensor*>(&*made)) return *t;
        run_.fail(Error::shape(fmt::format("tensor '{}' has unsupported rank [{}]", name, fmt::join(dims, ", "))));
        return nullptr;
    }

    // `values` into a declared tensor, converted to f16 when `f16`; a refusal is kept under `label`.
    void upload(ggml_tensor* t, std::span<const float> values, const char* label, bool f16 = false) {
        if (!run_) return;
        UploadResult ok = f16 ? upload_static_f32_as_f16(arena_, t, values, label) : upload_static_f32(arena_, t, values, label);
        if (!ok) fail(label, ok.error());
    }

private:
    ggml_tensor* fail(const char* label, GgmlCpuGraphError e) {
        run_.fail(Error::graph_build(label, std::move(e)));
        return nullptr;
    }

    FirstFailure<Error>& run_;
    StaticTensorArena& arena_;
    const LoadedWeightSet* loaded_;
    bool allow_rank4_;
    std::string_view dropped_payload_;
};

}  // namespace vestral::ggml_runtime
