#include "models/dolphin/runtime/arena_loader.h"

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::dolphin {

namespace {

using ggml_runtime::GgmlCpuGraphError;

std::unexpected<DolphinLoadError> load_ggml_failure(const char* stage, const GgmlCpuGraphError& e) {
    return std::unexpected(DolphinLoadError{DolphinLoadError::Kind::Ggml, stage, 0, 0, e.to_string()});
}

}  // namespace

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
    auto made = ggml_runtime::create_static_tensor_arena_context(runner, ggml_runtime::graph_context_bytes(tensors));
    if (made) arena_ = &arena.emplace(std::move(*made));
    else run_.fail(load_ggml_failure(arena_stage, made.error()).error());
}

std::expected<std::span<const float>, DolphinLoadError> require_f32_tensor(const DolphinRuntimeWeights& weights, const std::string& name,
                                                                          std::uint64_t expected) {
    auto values = lookup_dolphin_f32_tensor(weights, name);
    if (!values) return std::unexpected(DolphinLoadError{DolphinLoadError::Kind::MissingWeight, name});
    if (values->size() != expected) return std::unexpected(DolphinLoadError{DolphinLoadError::Kind::WeightSize, name, expected, values->size()});
    return *values;
}

ggml_tensor* DolphinArenaLoader::f32(const std::string& name, std::span<const std::uint64_t> dims, const char* stage) {
    return run_.value([&] { return checked_f32(name, dims, stage); }).value_or(nullptr);
}

ggml_tensor* DolphinArenaLoader::linear(const std::string& name, std::uint64_t in, std::uint64_t out) {
    return run_.value([&] { return checked_linear(name, in, out); }).value_or(nullptr);
}

ggml_tensor* DolphinArenaLoader::computed(std::vector<float> values, std::uint64_t ne0, std::uint64_t ne1, const char* stage) {
    return run_.value([&] { return checked_computed(std::move(values), ne0, ne1, stage); }).value_or(nullptr);
}

std::expected<ggml_tensor*, DolphinLoadError> DolphinArenaLoader::checked_f32(const std::string& name, std::span<const std::uint64_t> dims, const char* stage) {
    std::uint64_t count = 1;
    for (std::uint64_t d : dims) count *= d;
    auto values = require_f32_tensor(weights_, name, count);
    if (!values) return std::unexpected(values.error());
    ggml_runtime::ArenaTensor t = dims.size() == 1   ? ggml_runtime::arena_new_tensor_1d_f32(*arena_, dims[0], label_)
                                  : dims.size() == 2 ? ggml_runtime::arena_new_tensor_2d_f32(*arena_, dims[0], dims[1], label_)
                                                     : ggml_runtime::arena_new_tensor_4d(*arena_, GGML_TYPE_F32, dims[0], dims[1], dims[2], dims[3], label_);
    if (!t) return load_ggml_failure(stage, t.error());
    pending_.push_back({*t, *values, {}, SIZE_MAX, "upload_weight"});
    return *t;
}

std::expected<ggml_tensor*, DolphinLoadError> DolphinArenaLoader::checked_linear(const std::string& name, std::uint64_t in, std::uint64_t out) {
    if (auto native = lookup_dolphin_native_tensor(weights_, name)) {
        if (arena_->direct) {
            if (auto ok = ggml_runtime::check_direct_gpu_mul_mat_type(arena_->backend->get(), static_cast<ggml_type>(native->ggml_type), label_); !ok) {
                return load_ggml_failure("weight_alloc_2d_native", ok.error());
            }
        }
        auto t = ggml_runtime::arena_new_tensor_2d(*arena_, static_cast<ggml_type>(native->ggml_type), in, out, label_);
        if (!t) return load_ggml_failure("weight_alloc_2d_native", t.error());
        pending_.push_back({*t, {}, native->bytes, SIZE_MAX, "upload_weight_native"});
        return *t;
    }
    const std::uint64_t dims[] = {in, out};
    return checked_f32(name, dims, "weight_alloc_2d");
}

std::expected<ggml_tensor*, DolphinLoadError> DolphinArenaLoader::checked_computed(std::vector<float> values, std::uint64_t ne0, std::uint64_t ne1, const char* stage) {
    auto t = ggml_runtime::arena_new_tensor_2d_f32(*arena_, ne0, ne1, label_);
    if (!t) return load_ggml_failure(stage, t.error());
    computed_.push_back(std::move(values));
    pending_.push_back({*t, {}, {}, computed_.size() - 1, "upload_rel_pos"});
    return *t;
}

std::expected<void, DolphinLoadError> DolphinArenaLoader::upload() {
    if (!run_) return FirstFailure<DolphinLoadError>(run_).result();
    for (const Pending& p : pending_) {
        ggml_runtime::UploadResult ok;
        if (p.owned != SIZE_MAX) ok = ggml_runtime::upload_static_f32(*arena_, p.tensor, computed_[p.owned], label_);
        else if (!p.bytes.empty()) ok = ggml_runtime::upload_static_arena_tensor(*arena_, p.tensor, p.bytes, label_);
        else ok = ggml_runtime::upload_static_f32(*arena_, p.tensor, p.values, label_);
        if (!ok) return load_ggml_failure(p.stage, ok.error());
    }
    pending_.clear();
    computed_.clear();
    return {};
}

}  // namespace vestral::models::dolphin
