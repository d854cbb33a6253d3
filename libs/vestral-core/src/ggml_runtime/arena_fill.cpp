/*
 * Collects f32 tensors and their values in an arena, then writes the values in one pass. Each f32
 * call creates a tensor and queues its values in pending_, and upload walks that queue. The first
 * failure is kept in error_, so a caller can make many tensors without checking each one and learn
 * the outcome from upload.
 */
#include "ggml_runtime/arena_fill.h"

#include <fmt/format.h>

#include <variant>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::ggml_runtime {

// The runner is filled first because the arena context is created on it. If the arena step fails,
// runner stays set and arena is left as it was.
std::expected<void, std::string> open_cpu_weight_arena(std::optional<GgmlGraphRunner>& runner, std::optional<StaticTensorArena>& arena,
                                                       std::uint64_t tensors) {
    auto made = init_graph_runner_backend(resolved_runner_options(GraphBackendKind::Cpu, {}));
    if (!made) return std::unexpected("runner_init: " + made.error().to_string());
    runner.emplace(std::move(*made));
    auto context = create_static_tensor_arena_context(*runner, graph_context_bytes(tensors));
    if (!context) return std::unexpected("static_tensor_arena: " + context.error().to_string());
    arena.emplace(std::move(*context));
    return {};
}

ggml_tensor* ArenaFill::f32(std::span<const std::uint64_t> dims, std::span<const float> values, const char* label) {
    if (error_) return nullptr;
    std::uint64_t count = 1;
    for (std::uint64_t d : dims) count *= d;
    // Dims {2, 3} need 6 values; with 5 the recorded text reads "label: 5 values for 6 elements".
    if (count != values.size()) {
        fail(fmt::format("{}: {} values for {} elements", label, values.size(), count));
        return nullptr;
    }
    auto made = arena_new_tensor_nd_f32(arena_, dims, count, label, true);
    if (!made) {
        fail(fmt::format("{}: {}", label, made.error().to_string()));
        return nullptr;
    }
    if (std::holds_alternative<ArenaUnsupported>(*made)) {
        fail(fmt::format("{}: {} dimensions", label, dims.size()));
        return nullptr;
    }
    ggml_tensor* tensor = std::get<ggml_tensor*>(*made);
    pending_.push_back({tensor, values});
    return tensor;
}

ggml_tensor* ArenaFill::f32_owned(std::initializer_list<std::uint64_t> dims, std::vector<float> values, const char* label) {
    if (error_) return nullptr;
    // The values move into owned_ before f32 runs, because the queued span must point at the kept
    // vector and not at the parameter, which dies on return.
    const std::vector<float>& kept = owned_.emplace_back(std::move(values));
    return f32(std::span<const std::uint64_t>(dims.begin(), dims.size()), kept, label);
}

// Only the first failure is kept; later ones are dropped.
void ArenaFill::fail(std::string text) {
    if (!error_) error_ = std::move(text);
}

std::expected<void, std::string> ArenaFill::upload() {
    if (error_) return std::unexpected(*error_);
    for (const auto& [tensor, values] : pending_) {
        if (auto ok = upload_static_f32(arena_, tensor, values, "arena_fill_upload"); !ok) return std::unexpected(ok.error().to_string());
    }
    return {};
}

}  // namespace vestral::ggml_runtime
