/*
 * Each call forwards to the matching upload function while the kept result is a success, then
 * returns the same object for chaining. A fresh result already counts as success, so the first
 * upload runs.
 */
#include "ggml_runtime/input_uploads.h"

namespace vestral::ggml_runtime {

InputUploads& InputUploads::f32(ggml_tensor* tensor, std::span<const float> values, const char* name) {
    if (result_) result_ = upload_f32_input(graph_, tensor, values, name);
    return *this;
}

InputUploads& InputUploads::i32(ggml_tensor* tensor, std::span<const int32_t> values, const char* name) {
    if (result_) result_ = upload_i32_input(graph_, tensor, values, name);
    return *this;
}

InputUploads& InputUploads::f16(ggml_tensor* tensor, std::span<const uint16_t> values, const char* name) {
    if (result_) result_ = upload_f16_input(graph_, tensor, values, name);
    return *this;
}

}  // namespace vestral::ggml_runtime
