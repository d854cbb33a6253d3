/*
 * Finds the LoRA adapter for a Moonshine base pack and keeps resolved adapters for reuse.
 * resolve_for parses the base, takes the lock and passes this object to the shared resolution as
 * both its cache and its memory admission, which is how resolve and admit get called. Those two
 * take no lock themselves: resolve_for already holds it, and a std::mutex must not be locked twice
 * by one thread.
 */
#include "models/moonshine/adapters.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::moonshine {

namespace {

constexpr std::size_t kKeptAdapters = 4;

}  // namespace

std::expected<std::optional<lora::ResolvedAdapter>, std::string> MoonshineAdapters::resolve_for(const ggml_runtime::RuntimeSource& base) {
    const auto message = [](const auto& e) { return e.message; };
    FirstFailure<std::string> parsed;
    const auto metadata =
        parsed.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(base.path_text(), base.bytes(), ggml_runtime::kRuntimePackParseLimits); }, message);
    const auto index = parsed.value([&] { return ggml_runtime::parse_gguf_tensor_index(base, ggml_runtime::kRuntimePackParseLimits); }, message);
    if (!parsed) return std::move(parsed).failure();
    // Taken after parsing, so reading one base pack does not hold up other callers.
    std::lock_guard guard(lock_);
    return transform_error(lora::resolve_adapter_snapshot(*this, *this, std::nullopt, {base, *metadata, *index}, lora::moonshine_lora_rule()), message);
}

void MoonshineAdapters::clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

void MoonshineAdapters::release_base(std::string_view base_content_id) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [&](const Entry& e) { return e.key.base_content_id == base_content_id; });
}

// A failed build is not stored, so the next request for the same key builds again.
std::expected<lora::ResolvedAdapter, lora::AdapterResolutionError> MoonshineAdapters::resolve(const lora::AdapterCacheKey& key, const lora::AdapterBuild& build) {
    for (const Entry& e : entries_) {
        if (e.key == key) return e.adapter;
    }
    auto built = build();
    if (!built) return std::unexpected(built.error());
    // Eviction goes by age of insertion, as a hit does not move its entry: with A, B, C and D
    // kept, E displaces A even if A was just used. It happens after the build, so a failed one
    // displaces nothing.
    if (entries_.size() == kKeptAdapters) entries_.pop_front();
    entries_.push_back({key, *built});
    return *built;
}

// The reservation comes before the allocation; if it is refused, allocate never runs.
std::expected<std::shared_ptr<const void>, std::string> MoonshineAdapters::admit(const lora::HostStateQuote& quote,
                                                                                  const std::function<std::optional<std::uint64_t>()>& allocate) {
    auto reserved = transform_error(host_memory::admit_host_state(quote.resource_id, quote.peak_bytes),
                                    [](const auto& e) { return fmt::format("{}: {}", e.stage, e.detail); });
    return and_then(std::move(reserved), [&](auto held) -> std::expected<std::shared_ptr<const void>, std::string> {
        if (!allocate()) return std::unexpected(std::string("adapter build failed"));
        // The pointer hides the reservation's type but keeps its deleter, so the reservation is
        // destroyed with the last owner.
        return std::make_shared<const decltype(held)>(std::move(held));
    });
}

}  // namespace vestral::models::moonshine
