/*
 * Prices, builds, measures and caches the read-only state that the owners of one pack share. A
 * lookup parses the pack's metadata, takes the content id as the cache key and hands both to the
 * registry's shared loader, which works through the hooks of the family struct. The quote and the
 * build start from the same metadata contract, so metadata that breaks it fails in the quote as
 * well. Metadata, tokenizer and prompt failures come back as request text that starts with the
 * family's name.
 */
#include "models/moss_td/executor/prepared_runtime.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "models/moss_td/decoder/decode_prompt.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "pools/owner_pool_table.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::moss_td {

namespace {

using ggml_runtime::StageFailure;
// The row of this name in the pool table must exist with its unavailable text set, since both the
// slot error and the cache's entry limit are read from it.
constexpr std::string_view kCacheName = "moss";

// Borrows the metadata, which must outlive the lookup it is passed to.
struct MossTdCaptures {
    const ggml_runtime::GgufMetadata& metadata;
};

struct MossTdPreparedFamily {
    using Runtime = MossTdPreparedRuntime;
    using Error = std::string;
    using Captures = MossTdCaptures;

    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& c) {
        return quote_moss_td_prepared_runtime(c.metadata, content_id);
    }

    // The build is passed as a callback, so nothing is built before the admission calls it, and
    // the measurement reports the built runtime's bytes.
    static auto admit(const host_memory::HostStateQuote& quote, const Captures& c) {
        return registry::admit_prepared_runtime<Error>(quote, [&] { return build_moss_td_prepared_runtime(c.metadata); }, measure_moss_td_prepared_runtime);
    }

    static Error stage_error(StageFailure failure) { return fmt::format("moss-transcribe-diarize prepared runtime failed: {}: {}", failure.stage, failure.detail); }
    static Error cache_slot_unavailable() { return std::string(*pools::host_cache_row(kCacheName)->unavailable); }
};

std::unexpected<StageFailure> quote_failure(std::string detail) {
    return std::unexpected(host_memory::stage_failure_from_string(std::move(detail), registry::kPreparedRuntimeQuoteStage));
}

}  // namespace

std::expected<host_memory::HostStateQuote, StageFailure> quote_moss_td_prepared_runtime(const ggml_runtime::GgufMetadata& metadata, std::string_view content_id) {
    auto checked = read_moss_td_pack_metadata(metadata);
    if (!checked) return quote_failure(checked.error().to_string());
    // The contract is built only to prove the decoder geometry and is then dropped, so a bad
    // geometry fails before the tokenizer is sized.
    if (auto geometry = build_moss_td_decoder_contract(checked->llm); !geometry) return quote_failure(geometry.error().to_string());
    auto tokenizer = decoding::quote_moss_gguf_tokenizer(metadata);
    if (!tokenizer) return quote_failure(tokenizer.error().to_string());
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::MossTranscribeDiarize, content_id)};
    // The tokenizer is the one component quoted, and it is also the one that the measurement below
    // counts.
    if (auto added = registry::add_prepared_runtime_component(quote, *tokenizer, "moss prepared tokenizer"); !added) return std::unexpected(added.error());
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

std::expected<MossTdPreparedRuntime, std::string> build_moss_td_prepared_runtime(const ggml_runtime::GgufMetadata& metadata) {
    FirstFailure<std::string> run;
    const auto checked = run.take([&] { return read_moss_td_pack_metadata(metadata); }, prefixed("moss-transcribe-diarize runtime metadata contract failed: "));
    // The prompt count needs the loaded tokenizer, so the steps keep this order, and the tokenizer
    // is moved into the result only after the count.
    auto tokenizer = run.take([&] { return load_moss_td_tokenizer(metadata); }, prefixed("moss-transcribe-diarize tokenizer failed: "));
    const auto fixed = run.take([&] { return count_moss_td_prompt_fixed_tokens(tokenizer); }, prefixed("moss-transcribe-diarize decode prompt failed: "));
    return std::move(run).result(MossTdPreparedRuntime{checked, std::move(tokenizer), fixed});
}

std::expected<std::uint64_t, std::string> measure_moss_td_prepared_runtime(const MossTdPreparedRuntime& runtime) {
    return decoding::measure_gguf_bpe_tokenizer_bytes(runtime.tokenizer.bpe);
}

std::shared_ptr<MossTdPreparedCache> new_moss_td_prepared_cache() {
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<MossTdPreparedRuntime>>(pools::host_cache_row(kCacheName)->max_entries,
                                                                                                                    pools::available_memory_budget());
}

std::expected<std::shared_ptr<const MossTdPreparedRuntime>, std::string> moss_td_prepared_runtime_for_pack(const std::shared_ptr<MossTdPreparedCache>& cache,
                                                                                                          const ggml_runtime::RuntimeSource& source) {
    // Parsed on every call, also when the content is already cached, because the hooks need the
    // metadata for a quote or build.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(fmt::format("moss-transcribe-diarize runtime metadata contract failed: {}", metadata.error().message));
    const std::string content_id = ggml_runtime::runtime_source_content_id(source);
    auto shared = registry::prepared_runtime_for_pack<MossTdPreparedFamily>(cache, content_id, MossTdCaptures{*metadata});
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The owners hold the runtime; the admitted reservation lives as long as they do.
    return std::shared_ptr<const MossTdPreparedRuntime>(*shared, &(*shared)->state);
}

}  // namespace vestral::models::moss_td
