#pragma once
// A static arena's f32 tensors made one by one and filled once every one exists (the first upload
// allocates the arena's storage, after which no tensor can be added). A failure is kept, and every
// later call of it answers nothing; the upload reports it.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

// A CPU runner and, on it, a static arena sized for `tensors` tensors: where a network built on
// the host keeps its weights. A failure reads "runner_init: …" or "static_tensor_arena: …".
std::expected<void, std::string> open_cpu_weight_arena(std::optional<GgmlGraphRunner>& runner, std::optional<StaticTensorArena>& arena,
                                                       std::uint64_t tensors);

class ArenaFill {
public:
    explicit ArenaFill(StaticTensorArena& arena) : arena_(arena) {}

    // A tensor of `dims` (ggml order, innermost first, 1 to 4 of them) holding `values`, which must
    // outlive the upload.
    ggml_tensor* f32(std::span<const std::uint64_t> dims, std::span<const float> values, const char* label);
    ggml_tensor* f32(std::initializer_list<std::uint64_t> dims, std::span<const float> values, const char* label) {
        return f32(std::span<const std::uint64_t>(dims.begin(), dims.size()), values, label);
    }
    // The same with values it keeps itself until the upload.
    ggml_tensor* f32_owned(std::initializer_list<std::uint64_t> dims, std::vector<float> values, const char* label);
    // Records a failure of the caller's own (nothing more is made).
    void fail(std::string text);
    std::expected<void, std::string> upload();

private:
    StaticTensorArena& arena_;
    std::list<std::vector<float>> owned_;  // stable while the uploads wait
    std::vector<std::pair<ggml_tensor*, std::span<const float>>> pending_;
    std::optional<std::string> error_;
};

}  // namespace vestral::ggml_runtime
