#pragma once
// The LoRA adapters of Moonshine requests: a request names none, or VESTRAL_ADAPTER names one
// (no form field of the kernel reaches the selection). A resolved adapter stays cached with its
// host-memory admission for later requests, up to four adapters; resolving is serialised, since a
// resolution is rare and reads a small file.
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "host_memory/host_state_admission.h"
#include "models/lora_adapter/adapter_resolution.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {

class MoonshineAdapters final : lora::AdapterResolutionCache, lora::HostMemoryAdmission {
public:
    // None without an adapter; the error is the resolution's text.
    std::expected<std::optional<lora::ResolvedAdapter>, std::string> resolve_for(const ggml_runtime::RuntimeSource& base);
    void clear();
    // Drops the adapters resolved for the base pack of that content id.
    void release_base(std::string_view base_content_id);

private:
    std::expected<lora::ResolvedAdapter, lora::AdapterResolutionError> resolve(const lora::AdapterCacheKey& key, const lora::AdapterBuild& build) override;
    std::expected<std::shared_ptr<const void>, std::string> admit(const lora::HostStateQuote& quote,
                                                                  const std::function<std::optional<std::uint64_t>()>& allocate) override;

    struct Entry {
        lora::AdapterCacheKey key;
        lora::ResolvedAdapter adapter;  // holds its host-memory booking
    };
    std::mutex lock_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace vestral::models::moonshine
