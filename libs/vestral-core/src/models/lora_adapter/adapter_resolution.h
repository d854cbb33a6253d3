#pragma once
// Resolving the adapter of a request: the explicit path or VESTRAL_ADAPTER, the content-keyed
// cache, the memory quote and host-memory admission, then read, validate and bind.
// The cache and the admission are interfaces filled in by the runtime object pools and the
// host-memory admission of the engine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "models/lora_adapter/lora_binding.h"

namespace vestral::lora {

using ResolvedAdapter = std::shared_ptr<const LoraAdapterBinding>;

struct AdapterCacheKey {
    std::string adapter_content_id;
    std::string base_content_id;
    std::string family_lora_id;
    friend bool operator==(const AdapterCacheKey&, const AdapterCacheKey&) = default;
};

using AdapterBuild = std::function<std::expected<ResolvedAdapter, AdapterResolutionError>()>;

// Returns the shared result for an equal key or runs `build` once for it.
class AdapterResolutionCache {
public:
    virtual ~AdapterResolutionCache() = default;
    virtual std::expected<ResolvedAdapter, AdapterResolutionError> resolve(const AdapterCacheKey& key, const AdapterBuild& build) = 0;
};

struct HostStateQuote {
    std::string resource_id;
    std::uint64_t peak_bytes = 0;
    std::uint64_t retained_bytes = 0;
};

// Admits host memory for a quote; `allocate` builds the state and reports its measured retained
// bytes, or none when it failed (the caller keeps that failure). A refusal is the admission's text.
// The booking comes back to be held as long as the built adapter lives (null when nothing is booked).
class HostMemoryAdmission {
public:
    virtual ~HostMemoryAdmission() = default;
    virtual std::expected<std::shared_ptr<const void>, std::string> admit(const HostStateQuote& quote,
                                                                          const std::function<std::optional<std::uint64_t>()>& allocate) = 0;
};

struct BasePack {
    const ggml_runtime::RuntimeSource& source;
    const ggml_runtime::GgufMetadata& metadata;
    const ggml_runtime::GgufTensorIndex& index;
};

// None when neither an explicit path nor VESTRAL_ADAPTER names an adapter.
std::expected<std::optional<ResolvedAdapter>, AdapterResolutionError> resolve_adapter_snapshot(
    AdapterResolutionCache& cache, HostMemoryAdmission& admission, const std::optional<std::filesystem::path>& explicit_path,
    const BasePack& base, const LoraTargetRule& rule);

}  // namespace vestral::lora
