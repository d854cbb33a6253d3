/*
 * Creates tensors in a static arena first and fills them later: each load makes its tensor at once
 * and queues a closure that `upload` runs at the end. `run_` carries the first failure through all
 * the steps, so callers may chain loads and check once. The queued closures capture the loader's
 * address and, for pack weights, views into the weight set, so both must stay in place until
 * `upload` returns.
 */
#include "models/dolphin/runtime/arena_loader.h"

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::dolphin {

using ggml_runtime::GgmlCpuGraphError;

namespace {

// The weight set's f32 values of `name`, checked for their count.
std::expected<std::span<const float>, DolphinLoadError> require_f32_tensor(const DolphinRuntimeWeights& weights, const std::string& name,
                                                                          std::uint64_t expected) {
    // Only the f32 map is searched, so a weight held in its native type counts as missing here.
    auto values = lookup_dolphin_f32_tensor(weights, name);
    if (!values) return std::unexpected(DolphinLoadError{DolphinLoadError::Kind::MissingWeight, name});
    // Compares element counts, not shapes: 80 x 512 and 512 x 80 both expect 40960 values.
    if (values->size() != expected) return std::unexpected(DolphinLoadError{DolphinLoadError::Kind::WeightSize, name, expected, values->size()});
    return *values;
}

}  // namespace

// The caller's `nodes` replaces the resolved node capacity and is also what the context size is
// worked out from; both are set before the backend is initialised from the options.
std::expected<ggml_runtime::GgmlGraphRunner, GgmlCpuGraphError> new_dolphin_graph_runner(ggml_runtime::GraphBackendKind placement, std::uint64_t nodes) {
    auto options = ggml_runtime::resolved_runner_options(placement, {});
    options.node_capacity = nodes;
    ggml_runtime::graph_context_bytes_stored(options, nodes);
    return ggml_runtime::init_graph_runner_backend(options);
}

DolphinArenaLoader::DolphinArenaLoader(const DolphinRuntimeWeights& weights, ggml_runtime::GgmlGraphRunner& runner,
                                       std::optional<ggml_runtime::StaticTensorArena>& arena, std::uint64_t tensors, const char* label,
                                       const char* arena_stage)
    : weights_(weights), label_(label) {
    const auto made = [&] { return ggml_runtime::create_static_tensor_arena_context(runner, ggml_runtime::graph_context_bytes(tensors)); };
    // On failure `arena_` stays null and `place_` empty, so every load must consult `run_` before
    // it touches either.
    if (!run_.put(arena, made, labelled(&DolphinLoadError::graph_build, arena_stage))) return;
    // Points into the caller's optional, which must not be reset or moved while the loader is in
    // use.
    arena_ = &*arena;
    place_.emplace(run_, *arena_, nullptr, false, "");
}

ggml_tensor* DolphinArenaLoader::f32(const std::string& name, std::span<const std::uint64_t> dims, const char* stage, const char* upload_stage) {
    // Starts at 1, so empty `dims` asks for a single value.
    std::uint64_t count = 1;
    for (std::uint64_t d : dims) count *= d;
    const auto values = run_.value([&] { return require_f32_tensor(weights_, name, count); });
    if (!values) return nullptr;
    ggml_tensor* t = place_->arena_typed(GGML_TYPE_F32, dims, label_, stage);
    // Captures a span rather than a copy; the floats stay owned by the weight set.
    place_->later([this, t, upload_stage, values = *values] { place_->upload(t, values, label_, false, upload_stage); });
    return t;
}

ggml_tensor* DolphinArenaLoader::linear(const std::string& name, std::uint64_t in, std::uint64_t out, const char* stage, const char* native_stage) {
    const auto native = lookup_dolphin_native_tensor(weights_, name);
    const std::uint64_t dims[] = {in, out};
    // No native record means the pack's values were read as f32, so the weight takes the checked
    // f32 path under `stage`, and `native_stage` goes unused.
    if (!native) return f32(name, dims, stage);
    // The native path reaches `arena_` directly, which is null if the arena could not be made.
    if (!run_) return nullptr;
    // A direct accelerator lane refuses a stored type it cannot multiply.
    ggml_tensor* t = run_.take([&] { return ggml_runtime::arena_new_weight_tensor_2d(*arena_, in, out, static_cast<ggml_type>(native->ggml_type), label_); },
                               [&](const GgmlCpuGraphError& e) { return DolphinLoadError::graph_build(native_stage, e); });
    place_->later([this, t, bytes = native->bytes] { place_->upload_bytes(t, bytes, label_, "upload_weight_native"); });
    return t;
}

ggml_tensor* DolphinArenaLoader::computed(std::vector<float> values, std::uint64_t ne0, std::uint64_t ne1, const char* name, const char* stage) {
    if (!run_) return nullptr;
    const std::uint64_t dims[] = {ne0, ne1};
    ggml_tensor* t = place_->arena_typed(GGML_TYPE_F32, dims, name, stage);
    // No weight set owns these values, so the closure takes them over. `name` is kept as a bare
    // pointer and must also last until the upload.
    place_->later([this, t, name, values = std::move(values)] { place_->upload(t, values, name, false, "upload_rel_pos"); });
    return t;
}

std::expected<void, DolphinLoadError> DolphinArenaLoader::upload() {
    // After a failed load nothing is uploaded. The status is read after the queue has run, so that
    // it covers the uploads too.
    if (run_) place_->upload_queued();
    return run_.status();
}

}  // namespace vestral::models::dolphin
