/*
 * Hands out a pack's prepared runtime through a shared cache keyed by content id. The lookup
 * parses the pack's metadata, takes or reads a tensor index, and passes both with the source to
 * the registry's loader. The family struct gives that loader its hooks for quoting, building and
 * wording errors.
 */
#include "models/moonshine/prepared_cache.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"
#include "pools/owner_pool_table.h"

namespace vestral::models::moonshine {

namespace {

using ggml_runtime::StageFailure;
using XE = MoonshineExecutorError;

// The source and the metadata are borrowed from the caller's frame, so a capture must not outlive
// the lookup; the index is co-owned.
struct MoonshineCaptures {
    const ggml_runtime::RuntimeSource& source;
    const ggml_runtime::GgufMetadata& metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

struct MoonshinePreparedFamily {
    using Runtime = MoonshinePreparedRuntime;
    using Error = MoonshineExecutorError;
    using Captures = MoonshineCaptures;

    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& c) {
        return prepare_moonshine_runtime(c.metadata, *c.index, content_id);
    }

    // The build goes in as a callable, so the registry decides when it runs; the last argument
    // measures the runtime once it exists.
    static auto admit(const host_memory::HostStateQuote& quote, const Captures& c) {
        return registry::admit_prepared_runtime<Error>(quote, [&] { return build_moonshine_prepared_runtime(c.source, c.metadata, *c.index); },
                                                       quote_moonshine_prepared_runtime);
    }

    static Error stage_error(StageFailure failure) { return XE{XE::Kind::RuntimePreparation, fmt::format("{}: {}", failure.stage, failure.detail)}; }
    // This and the cache's constructor dereference the table row directly, so the name must stay
    // listed there, with its unavailable text set.
    static Error cache_slot_unavailable() { return XE{XE::Kind::RuntimePreparation, std::string(*pools::host_cache_row("moonshine")->unavailable)}; }
};

}  // namespace

std::shared_ptr<MoonshinePreparedCache> new_moonshine_prepared_cache() {
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<MoonshinePreparedRuntime>>(
        pools::host_cache_row("moonshine")->max_entries, pools::available_memory_budget());
}

std::expected<std::shared_ptr<const MoonshinePreparedRuntime>, MoonshineExecutorError> moonshine_prepared_runtime_for_pack(
    const std::shared_ptr<MoonshinePreparedCache>& cache, const ggml_runtime::RuntimeSource& source,
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index) {
    FirstFailure<XE> prepare;
    const auto metadata = prepare.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                                        [](const auto& e) { return XE{XE::Kind::RuntimePreparation, e.message}; });
    // A caller that already holds the index spares the pack a second read. Otherwise only the
    // reader's index is kept.
    if (!index) {
        auto reader = prepare.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                                    [](const auto& e) { return XE{XE::Kind::RuntimePreparation, e.to_string()}; });
        if (reader) index = reader->index;
    }
    // One check covers both reads. Past it the metadata may be dereferenced and the index has been
    // supplied or read.
    if (!prepare) return std::move(prepare).failure();
    const std::string content_id = ggml_runtime::runtime_source_content_id(source);
    // The content id is the cache key, so the captures must describe the same pack as the id.
    auto shared = registry::prepared_runtime_for_pack<MoonshinePreparedFamily>(cache, content_id, MoonshineCaptures{source, *metadata, index});
    // The owners hold the runtime; the admitted reservation lives as long as they do.
    return transform_value(std::move(shared), [](const auto& held) { return std::shared_ptr<const MoonshinePreparedRuntime>(held, &held->state); });
}

}  // namespace vestral::models::moonshine
