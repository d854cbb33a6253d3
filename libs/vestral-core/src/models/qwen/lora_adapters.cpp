/*
 * Finds, binds and caches the LoRA adapter for a request and converts its targets into the
 * decoder's form. Qwen3AsrAdapters owns a cache of bindings and a host-memory admission, and lends
 * both to the shared resolver together with the pack's metadata and tensor index. Cached bindings
 * are keyed by adapter, base pack and family, so all those of one base pack can be dropped
 * together. Without a requested adapter or the environment variable, the pack is not even parsed.
 */
#include "models/qwen/lora_adapters.h"

#include <fmt/format.h>

#include "common/env.h"
#include "host_memory/host_state_admission.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "pools/admitted_host_object_cache.h"
#include "pools/owner_pool_table.h"

namespace vestral::models::qwen {

namespace {

using lora::AdapterResolutionError;

constexpr std::string_view kAdapterCacheName = "qwen3-asr-adapter";

// The base pack's content id in a cache key "{adapter}\n{base}\n{family}".
std::string_view key_base_content_id(std::string_view text) {
    // For "a1\nb2\nq" the newlines are at 2 and 5, so the result is the 2 characters from 3, "b2".
    // Text with fewer than two newlines gives an empty view. The adapter and base ids must not
    // contain a newline themselves, or the cut falls in the wrong place.
    const size_t first = text.find('\n');
    const size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second == std::string_view::npos) return {};
    return text.substr(first + 1, second - first - 1);
}

// Bound adapters by adapter, pack and family; a build runs once per key.
class AdapterCache final : public lora::AdapterResolutionCache {
public:
    // The last callback tells the cache how large a binding is; one whose size cannot be computed
    // counts as 0 bytes.
    AdapterCache()
        : cache_(pools::host_cache_row(kAdapterCacheName)->max_entries, pools::available_memory_budget(),
                 [] {
                     return AdapterResolutionError{AdapterResolutionError::Kind::CachePoisoned,
                                                   std::string(pools::host_cache_row(kAdapterCacheName)->unavailable.value_or(""))};
                 },
                 [](const lora::LoraAdapterBinding& b) { return lora::lora_binding_retained_bytes(b).value_or(0); }) {}

    std::expected<lora::ResolvedAdapter, AdapterResolutionError> resolve(const lora::AdapterCacheKey& key, const lora::AdapterBuild& build) override {
        struct Quote {
            std::uint64_t retained_bytes = 0;
        };
        // The order of the parts is fixed by key_base_content_id, which takes the middle one;
        // change both together.
        const std::string text = fmt::format("{}\n{}\n{}", key.adapter_content_id, key.base_content_id, key.family_lora_id);
        // The quote is a constant zero that the build ignores, since the adapter's memory is
        // admitted through AdapterAdmission and not by this cache.
        return cache_.get_or_build(text, [] { return std::expected<Quote, AdapterResolutionError>(Quote{}); },
                                   [&](Quote) { return build(); });
    }
    void clear() { cache_.clear(); }
    void release_base(std::string_view base_content_id) {
        // Compares only the base part, so bindings of every adapter and family on that pack are
        // removed.
        cache_.remove_where([&](const std::string& text) { return key_base_content_id(text) == base_content_id; });
    }

private:
    pools::FamilyObjectCache<std::string, lora::LoraAdapterBinding, AdapterResolutionError> cache_;
};

// The adapter's quote admitted against host memory while it is read and bound.
class AdapterAdmission final : public lora::HostMemoryAdmission {
public:
    // Translates between the lora module's admission interface and the host-memory one. `allocate`
    // does the actual reading and binding and returns the retained bytes.
    std::expected<std::shared_ptr<const void>, std::string> admit(const lora::HostStateQuote& quote,
                                                                  const std::function<std::optional<std::uint64_t>()>& allocate) override {
        auto admitted = host_memory::admit_host_state(
            host_memory::HostStateQuote{quote.resource_id, quote.peak_bytes, quote.retained_bytes},
            [&]() -> std::expected<std::uint64_t, host_memory::HostBuildFailure> {
                auto retained = allocate();
                // An empty result carries no reason, so the text here is generic.
                if (!retained) return std::unexpected(host_memory::HostBuildFailure{std::string("adapter build failed")});
                return *retained;
            },
            [](std::uint64_t retained) -> std::expected<std::pair<std::uint64_t, std::uint64_t>, host_memory::HostBuildFailure> {
                // Peak and retained are reported as the same figure, because `allocate` returns
                // only one.
                return std::pair{retained, retained};
            });
        if (!admitted) return std::unexpected(fmt::format("{}: {}", admitted.error().stage, admitted.error().detail));
        // Type-erased, so the lora code can hold the reservation without knowing its type; it
        // lives as long as the last copy of the pointer.
        return std::make_shared<const host_memory::AdmittedHostReservation>(std::move(admitted->admission));
    }
};

}  // namespace

struct Qwen3AsrAdapters::State {
    AdapterCache cache;
    AdapterAdmission admission;
};

Qwen3AsrAdapters::Qwen3AsrAdapters() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because the unique_ptr must be able to delete it; the
// header only declares State.
Qwen3AsrAdapters::~Qwen3AsrAdapters() = default;

std::expected<std::optional<lora::ResolvedAdapter>, std::string> Qwen3AsrAdapters::resolve(
    const ggml_runtime::RuntimeSource& pack, const std::optional<registry::ActiveAdapter>& requested) const {
    std::optional<std::filesystem::path> path;
    if (requested) path = requested->path;
    // Nothing to read about the pack when neither names an adapter.
    if (!path && !env_var("VESTRAL_ADAPTER")) return std::optional<lora::ResolvedAdapter>{};
    auto rejected = [](std::string text) { return std::unexpected(fmt::format("qwen3-asr lora adapter rejected: {}", text)); };
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return rejected(metadata.error().message);
    auto reader = ggml_runtime::open_gguf_tensor_reader(pack);
    if (!reader) return rejected(reader.error().to_string());
    auto resolved = lora::resolve_adapter_snapshot(state_->cache, state_->admission, path, {pack, *metadata, *reader->index},
                                                   lora::qwen3_asr_lora_rule());
    if (!resolved) return rejected(resolved.error().message);
    return std::move(*resolved);
}

// Const although it empties the cache: the constness of the owner does not extend through the
// unique_ptr to State.
void Qwen3AsrAdapters::clear() const { state_->cache.clear(); }

void Qwen3AsrAdapters::release_base(std::string_view base_content_id) const { state_->cache.release_base(base_content_id); }

std::vector<qwen_decoder::QwenLoraTarget> qwen3_asr_lora_targets(const lora::LoraAdapterBinding& binding) {
    std::vector<qwen_decoder::QwenLoraTarget> targets;
    for (const lora::LoraTarget& t : binding.targets) {
        // Values are matched by position, so this order must follow QwenLoraTarget: name, A
        // values, scaled B values, rank, then input and output size. The targets keep the
        // binding's order, and a binding without targets gives an empty list.
        targets.push_back({t.name, t.a_values, t.b_scaled_values, t.rank, t.input_dim, t.output_dim});
    }
    return targets;
}

}  // namespace vestral::models::qwen
