/*
 * Loads a GGUF pack's tensors onto a runner's backend and returns them as one shared, constant
 * set. The source is first probed for an index and a reader, and the metadata size is admitted
 * before a limited parse creates the tensor headers. A direct GPU backend is then asked about the
 * weight types, one buffer is obtained for the context, and each tensor's bytes are uploaded. Any
 * failure returns an error, and the local owners release what was built so far.
 */
#include "ggml_runtime/loaded_weight_set.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ggml-ext.h>
#include <gguf.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/assert.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::ggml_runtime {
namespace {

std::unexpected<GgmlCpuGraphError> loaded_context_failed(std::string detail) {
    return std::unexpected(graph_error::loaded_weight_context_failed(std::move(detail)));
}

// The mul_mat weight types a direct GPU device is asked about.
bool probed_weight_type(ggml_type type) {
    constexpr std::array<ggml_type, 8> kProbed{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q8_0,
                                               GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return std::find(kProbed.begin(), kProbed.end(), type) != kProbed.end();
}

}  // namespace

// The map's transparent comparison looks the view up without building a string. The pointer
// belongs to the set's context, so it must not outlive the set.
ggml_tensor* LoadedWeightSet::find(std::string_view name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : it->second;
}

// Walks the whole context before answering, so a single error names every refused tensor. A
// backend without a device passes unchecked.
std::expected<void, GgmlCpuGraphError> check_direct_gpu_weight_types(ggml_context* context, ggml_backend_t backend,
                                                                     std::string_view path) {
    if (ggml_backend_get_device(backend) == nullptr) return {};
    std::map<ggml_type, bool> supported;  // one device probe per type
    std::vector<std::string> refused;
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        // ggml fills unused dimensions with 1, so a 512 x 256 weight has the shape 512, 256, 1, 1
        // and qualifies. A plain vector of 512 also passes, as 512, 1, 1, 1.
        const bool is_2d = t->ne[0] > 0 && t->ne[1] > 0 && t->ne[2] == 1 && t->ne[3] == 1;
        if (!is_2d || !probed_weight_type(t->type)) continue;
        // The first tensor of a type triggers the probe and later ones reuse its answer. Two Q4_K
        // weights on a device that refuses the type cost one probe, yet both are listed.
        auto [it, fresh] = supported.try_emplace(t->type, true);
        if (fresh) it->second = check_direct_gpu_mul_mat_type(backend, t->type, ggml_get_name(t)).has_value();
        if (!it->second) refused.push_back(fmt::format("{}:{}", ggml_get_name(t), ggml_type_name(t->type)));
    }
    if (refused.empty()) return {};
    return loaded_context_failed(fmt::format(
        "direct GPU backend cannot mul_mat one or more 2-D weight types in {}; disable this model stage's GPU lane or "
        "enable a scheduler-backed fallback before loading: {}",
        path, fmt::join(refused, ", ")));
}

std::expected<std::shared_ptr<const LoadedWeightSet>, GgmlCpuGraphError> load_gguf_weights_to_backend(
    const GgmlGraphRunner& runner, const RuntimeSource& source) {
    const std::string path = source.path_text();
    auto probe = probe_gguf_runtime_source(source);
    if (!probe) return loaded_context_failed(fmt::format("could not create GGUF tensor reader from '{}': {}", path, probe.error().message));
    // The index is shared because the reader receives it while this function still needs its
    // tensor count.
    auto index = std::make_shared<const GgufTensorIndex>(std::move(probe->second));
    auto reader = new_gguf_tensor_reader(source, probe->first, index);
    if (!reader) return loaded_context_failed(fmt::format("could not create GGUF tensor reader from '{}': {}", path, reader.error().message));

    uint64_t metadata_bytes = 0;
    // One tensor overhead is counted per index entry. The product is checked because a wrapped
    // value would ask for admission of far too little memory.
    if (__builtin_mul_overflow(uint64_t{index->tensors().size()}, uint64_t{ggml_tensor_overhead()}, &metadata_bytes)) {
        return std::unexpected(graph_error::physical_memory_admission("ggml-loaded-weight-context",
                                                                      "loaded weight tensor metadata size overflowed"));
    }
    auto admission = admit_metadata_context(kLoadedWeightContextLabel, metadata_bytes);
    if (!admission) return std::unexpected(admission.error());

    // The skeleton parse creates the weight context (headers only) and the context is adopted.
    const auto& l = kRuntimePackParseLimits;
    const gguf_parse_limits limits{l.max_tensors, l.max_kv, l.max_string_bytes, l.max_array_elements, l.max_total_bytes};
    const auto bytes = source.bytes();
    ggml_context* raw_context = nullptr;
    int32_t status = 0;
    // The `true` asks gguf for headers without tensor data, so the tensors have shapes and names
    // but no storage yet.
    gguf_context* parsed = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, &raw_context}, &limits, &status);
    if (parsed == nullptr) return loaded_context_failed(fmt::format("bounded gguf skeleton parse failed for {} (error={})", path, status));
    // Freeing the gguf context does not free the ggml context, which gets its own owner below.
    std::unique_ptr<gguf_context, decltype(&gguf_free)> parse(parsed, &gguf_free);
    if (raw_context == nullptr) return loaded_context_failed(fmt::format("gguf_init_from_buffer did not return ggml context for {}", path));
    const uint64_t context_bytes = ggml_get_mem_size(raw_context);
    log_ggml_context_event("adopt", kLoadedWeightContextLabel, context_bytes, raw_context);
    // The admission moves in with the context, so both are held by one object from here on.
    LabelledGgmlContext context(std::move(*admission), raw_context, kLoadedWeightContextLabel, context_bytes);

    ggml_backend_t backend = runner.backend->get();
    // The type check applies only when a GPU backend runs without a scheduler. With one, an
    // operation the GPU lacks can be placed on another backend.
    if (runner.backend_kind == GraphBackendKind::Gpu && !runner.scheduler) {
        if (auto c = check_direct_gpu_weight_types(context.context(), backend, path); !c) return std::unexpected(c.error());
    }
    // The buffer must be in place before the loop, since a tensor can take its bytes only once it
    // has storage. Declared after the context, it is also released first on an early return.
    auto storage = measure_context_buffer(context.context(), backend, GGML_BACKEND_BUFFER_USAGE_WEIGHTS,
                                          ContextBufferDescriptor{"pack-weight-buffer", 1, 0x3F});
    if (!storage) return std::unexpected(storage.error());

    std::map<std::string, ggml_tensor*, std::less<>> tensors;
    for (ggml_tensor* t = ggml_get_first_tensor(context.context()); t != nullptr; t = ggml_get_next_tensor(context.context(), t)) {
        const char* name = ggml_get_name(t);
        auto slice = require_gguf_tensor(*reader, name);
        // Tensors are matched to their bytes by name, not by position in the index.
        if (!slice) return loaded_context_failed(fmt::format("could not read tensor '{}' from {}: {}", name, path, slice.error().message));
        // Both parses read the same immutable mapping, so the entry's size is the tensor's.
        VESTRAL_ASSERT(slice->bytes.size() == ggml_nbytes(t), "pack tensor byte size matches its index entry");
        const ggml_status set = ggml_backend_tensor_set(t, slice->bytes.data(), 0, slice->bytes.size());
        if (set != GGML_STATUS_SUCCESS) {
            return loaded_context_failed(fmt::format("backend tensor upload failed for '{}' with status={}", name, static_cast<int>(set)));
        }
        tensors.emplace(name, t);
    }
    // The map's raw pointers stay valid through the move because the context that owns the tensors
    // moves into the same set.
    return std::make_shared<const LoadedWeightSet>(std::move(context), std::move(*storage), std::move(tensors));
}

}  // namespace vestral::ggml_runtime
