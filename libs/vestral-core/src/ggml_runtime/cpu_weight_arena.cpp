/*
 * Builds a CPU runner with default options and then creates a static arena context on it,
 * returning both through the caller's optionals.
 */
#include "ggml_runtime/cpu_weight_arena.h"

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::ggml_runtime {

std::expected<void, std::string> open_cpu_weight_arena(std::optional<GgmlGraphRunner>& runner, std::optional<StaticTensorArena>& arena,
                                                       std::uint64_t tensors) {
    auto made = init_graph_runner_backend(resolved_runner_options(GraphBackendKind::Cpu, {}));
    if (!made) return std::unexpected("runner_init: " + made.error().to_string());
    runner.emplace(std::move(*made));
    // Needs the runner already emplaced, since the arena is made from it. If this step fails,
    // `runner` stays filled while `arena` is left untouched.
    auto context = create_static_tensor_arena_context(*runner, graph_context_bytes(tensors));
    if (!context) return std::unexpected("static_tensor_arena: " + context.error().to_string());
    arena.emplace(std::move(*context));
    return {};
}

}  // namespace vestral::ggml_runtime
