/*
 * Turns a pack source into a shared, read-only prepared runtime held in a bounded host cache. The
 * entry point parses the metadata, makes sure a tensor index exists, derives a content id as the
 * key and hands all three to the generic registry lookup. That lookup works through the family
 * struct, whose hooks quote the host bytes from metadata and index, then build, measure and admit
 * the runtime. Callers get a pointer to the runtime inside the admitted state, so holding it also
 * holds the memory reservation.
 */
#include "models/cohere/prepared_cache.h"

#include <fmt/format.h>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"
#include "pools/owner_pool_table.h"

namespace vestral::models::cohere {

namespace {

using ggml_runtime::StageFailure;
using XE = CohereExecutorError;

// Source and metadata are borrowed from the caller's frame, so the captures must not outlive the
// lookup call; the index is shared and may be kept.
struct CohereCaptures {
    const ggml_runtime::RuntimeSource& source;
    const ggml_runtime::GgufMetadata& metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

struct CoherePreparedFamily {
    using Runtime = CoherePreparedRuntime;
    using Error = CohereExecutorError;
    using Captures = CohereCaptures;

    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& c) {
        return cohere_owned_tensor_names(c.metadata, *c.index, content_id);
    }

    static std::expected<host_memory::AdmittedHostState<Runtime>, registry::PreparedRuntimeSiteFailure<Error>> admit(host_memory::HostStateQuote quote,
                                                                                                                   const Captures& c) {
        using Failure = registry::PreparedRuntimeSiteFailure<Error>;
        // The build runs inside this callback so that it follows the quote. Retained bytes are
        // measured before the runtime is moved into the result, and the same figure fills both
        // byte fields. A build failure takes variant index 2, the executor error, while a failed
        // measurement has its own type.
        auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, Failure> {
            auto prepared = build_cohere_prepared_runtime({c.source, c.metadata, c.index});
            if (!prepared) return std::unexpected(Failure(std::in_place_index<2>, XE::runtime_preparation(prepared.error().to_string())));
            auto retained = quote_cohere_prepared_runtime(*prepared);
            if (!retained) return std::unexpected(Failure(registry::PreparedRuntimeMeasureFailure{std::move(retained.error())}));
            return host_memory::MeasuredHostState<Runtime>{std::move(*prepared), *retained, *retained};
        };
        return host_memory::admit_measured_host_state(quote, build_measure, [](StageFailure failure) { return Failure(std::move(failure)); },
                                                      host_memory::HostAdmissionClock::system());
    }

    static Error stage_error(StageFailure failure) { return XE::runtime_preparation(fmt::format("{}: {}", failure.stage, failure.detail)); }
    static Error cache_slot_unavailable() { return XE::runtime_preparation(std::string(*pools::host_cache_row("cohere")->unavailable)); }
};

}  // namespace

std::shared_ptr<CoherePreparedCache> new_cohere_prepared_cache() {
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<CoherePreparedRuntime>>(
        pools::host_cache_row("cohere")->max_entries, pools::available_memory_budget());
}

std::expected<std::shared_ptr<const CoherePreparedRuntime>, CohereExecutorError> cohere_prepared_runtime_for_pack(
    const std::shared_ptr<CoherePreparedCache>& cache, const ggml_runtime::RuntimeSource& source,
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index) {
    // Metadata is parsed on every call, before the cache is consulted, because the quote and the
    // build both read it.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(XE::runtime_preparation(metadata.error().message));
    // From here on the index is non-null, which the quote and the build rely on when they
    // dereference it.
    if (!index) {
        auto reader = ggml_runtime::open_gguf_tensor_reader(source);
        if (!reader) return std::unexpected(XE::runtime_preparation(reader.error().to_string()));
        index = reader->index;
    }
    const std::string content_id = ggml_runtime::runtime_source_content_id(source);
    auto shared = registry::prepared_runtime_for_pack<CoherePreparedFamily>(cache, content_id, CohereCaptures{source, *metadata, index});
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The owners hold the runtime; the admitted reservation lives as long as they do.
    return std::shared_ptr<const CoherePreparedRuntime>(*shared, &(*shared)->state);
}

}  // namespace vestral::models::cohere
