#pragma once
// A graph's step inputs uploaded one after another without a check after each: the first refusal
// is kept and every later upload is skipped; the caller reads `status()` once before computing.
#include <ggml.h>

#include <cstdint>
#include <span>

#include "ggml_runtime/input_upload.h"

namespace vestral::ggml_runtime {

class InputUploads {
public:
    explicit InputUploads(RunnerGraph& graph) : graph_(graph) {}

    InputUploads& f32(ggml_tensor* tensor, std::span<const float> values, const char* name);
    InputUploads& i32(ggml_tensor* tensor, std::span<const int32_t> values, const char* name);
    InputUploads& f16(ggml_tensor* tensor, std::span<const uint16_t> values, const char* name);

    // Nothing, or the first refusal.
    const UploadResult& status() const { return result_; }

private:
    RunnerGraph& graph_;
    UploadResult result_;
};

}  // namespace vestral::ggml_runtime
