/*
 * Turns an optional adapter path into a shared, ready-to-use binding, or into an empty optional
 * when no adapter is requested. The pack is opened first because its content id is part of the
 * cache key. The cache may then call the build, which quotes memory from the header alone, asks
 * for admission, and reads, validates and binds the pack inside the admission callback. The result
 * keeps the memory booking and the binding alive together.
 */
#include "models/lora_adapter/adapter_resolution.h"

#include <fmt/format.h>

#include "common/env.h"
#include "common/first_failure.h"

namespace vestral::lora {
namespace {

// Every pack failure collapses to the one kind Pack; the original kind is dropped and the message
// alone tells the cases apart.
std::unexpected<AdapterResolutionError> pack_error(const AdapterPackError& e) {
    return std::unexpected(AdapterResolutionError{AdapterResolutionError::Kind::Pack, e.message});
}

std::unexpected<AdapterResolutionError> admission_failed(const std::string& text) {
    return std::unexpected(AdapterResolutionError{AdapterResolutionError::Kind::AdmissionFailed, "adapter system-memory admission failed: " + text});
}

}  // namespace

std::expected<std::optional<ResolvedAdapter>, AdapterResolutionError> resolve_adapter_snapshot(
    AdapterResolutionCache& cache, HostMemoryAdmission& admission, const std::optional<std::filesystem::path>& explicit_path,
    const BasePack& base, const LoraTargetRule& rule) {
    std::optional<std::filesystem::path> path = explicit_path;
    // An explicit path wins even when it is empty: it then fails below instead of falling back to
    // the environment.
    if (!path) {
        if (auto env = env_var("VESTRAL_ADAPTER")) path = *env;
    }
    // No adapter is a success holding an empty optional, so callers must test the inner optional
    // as well as the expected.
    if (!path) return std::optional<ResolvedAdapter>{};
    if (path->empty()) {
        return std::unexpected(AdapterResolutionError{AdapterResolutionError::Kind::EmptyAdapterPath,
                                                      "adapter pack path is set but empty (--adapter / VESTRAL_ADAPTER)"});
    }
    auto adapter = open_adapter_pack(*path);
    if (!adapter) return pack_error(adapter.error());
    // The rule's lora_id is in the key because the same two files bound under another family's
    // rule could be accepted or refused differently.
    const AdapterCacheKey key{ggml_runtime::runtime_source_content_id(*adapter), ggml_runtime::runtime_source_content_id(base.source), rule.lora_id};
    // The build captures locals by reference, so it must run before this call returns.
    auto resolved = cache.resolve(key, [&]() -> std::expected<ResolvedAdapter, AdapterResolutionError> {
        auto header = ggml_runtime::quote_bounded_gguf_header(adapter->bytes());
        if (!header) {
            // The reader reports the header refusal with its adapter-pack text.
            auto read = read_adapter_pack(*adapter);
            return pack_error(read.error());
        }
        auto quote = lora_memory_quote(*header);
        if (!quote) return std::unexpected(quote.error());
        const std::uint64_t len = adapter->bytes().size();
        std::uint64_t peak = 0;
        // The length test comes first so that 2 * len cannot wrap; the checked add then covers the
        // sum. A quoted peak of 1000 with a 100-byte file gives 1200.
        if (len > 0x7FFF'FFFF'FFFF'FFFFull || __builtin_add_overflow(quote->peak_bytes, 2 * len, &peak)) {
            return admission_failed(fmt::format("lora_memory_quote: ggml runtime source '{}' is too large to quote an immutable request snapshot", adapter->path_text()));
        }
        const HostStateQuote host{fmt::format("lora:{}:{}:{}", key.family_lora_id, key.adapter_content_id, key.base_content_id), peak, quote->retained_bytes};
        std::shared_ptr<LoraAdapterBinding> built;
        std::optional<AdapterResolutionError> step_error;
        const auto allocate = [&]() -> std::expected<std::uint64_t, AdapterResolutionError> {
            FirstFailure<AdapterResolutionError> f;
            auto from_pack = [](const AdapterPackError& e) { return pack_error(e).error(); };
            AdapterPack pack = f.then([&] { return read_adapter_pack(*adapter); }, from_pack);
            // Validation has to precede binding, since the next step moves the pack away.
            f.then([&] { return validate_adapter_against_base(pack, base.source, base.metadata); }, from_pack);
            LoraAdapterBinding binding = f.then([&] { return bind_lora_adapter(std::move(pack), base.source.path_text(), base.index, rule); });
            const std::uint64_t retained = f.then([&] { return lora_binding_retained_bytes(binding); });
            // Filled in when all steps passed, so a failed build leaves it null.
            if (f.ok()) built = std::make_shared<LoraAdapterBinding>(std::move(binding));
            return f.result(retained);
        };
        auto admitted = admission.admit(host, [&]() -> std::optional<std::uint64_t> {
            auto r = allocate();
            if (r) return *r;
            // The admission callback can return just a number or nothing, so the detailed error
            // travels out through this variable.
            step_error = std::move(r.error());
            return std::nullopt;
        });
        // Tested before the admission result, so a failed read, validation or bind is reported as
        // itself and not as an admission refusal.
        if (step_error) return std::unexpected(std::move(*step_error));
        if (!admitted) return admission_failed(admitted.error());
        // The booking lives with the binding, and is released after it (declared first).
        struct Held {
            std::shared_ptr<const void> booking;
            std::shared_ptr<LoraAdapterBinding> binding;
        };
        auto held = std::make_shared<const Held>(Held{std::move(*admitted), std::move(built)});
        // This aliasing shared_ptr points at the binding but shares ownership of Held, so the
        // booking lasts until the last copy of the adapter is gone.
        return ResolvedAdapter(held, held->binding.get());
    });
    if (!resolved) return std::unexpected(resolved.error());
    return std::optional<ResolvedAdapter>{std::move(*resolved)};
}

}  // namespace vestral::lora
