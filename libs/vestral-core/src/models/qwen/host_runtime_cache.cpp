/*
 * Provides the host half of a pack through a cache, with its memory cost estimated before anything
 * is built. A lookup starts from the pack's content id and goes through HostFamily, whose hooks
 * supply the quote, the admitted and measured build, and the error texts. The quote is computed
 * from metadata and the tensor index, adding up tokenizer tables, tensors and the decoder's plan
 * in one running PreparedRuntimeQuote. Quote failures share one stage label, which the error text
 * later relies on.
 */
#include "models/qwen/host_runtime_cache.h"

#include <fmt/format.h>

#include <set>

#include "models/qwen_decoder/runtime_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "pools/owner_pool_table.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::qwen {

namespace {

using ggml_runtime::StageFailure;

// Key into the pool table, which must have a row of this name because its entry is dereferenced
// directly; the entry limit and the unavailable text both come from that row.
constexpr std::string_view kCacheName = "qwen3-asr";

std::string cache_unavailable() { return std::string(pools::host_cache_row(kCacheName)->unavailable.value_or("")); }

// The hooks that registry::prepared_runtime_for_pack is instantiated with. `Captures` is a
// borrowed pointer to the pack, so the pack must outlive the call.
struct HostFamily {
    using Runtime = Qwen3AsrHostRuntime;
    using Error = std::string;
    using Captures = const ggml_runtime::RuntimeSource*;

    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& pack) {
        return quote_qwen3_asr_host_runtime(*pack, content_id);
    }

    static std::expected<host_memory::AdmittedHostState<Runtime>, registry::PreparedRuntimeSiteFailure<Error>> admit(
        host_memory::HostStateQuote quote, const Captures& pack) {
        using Failure = registry::PreparedRuntimeSiteFailure<Error>;
        // Builds first and then measures the real object, so admission gets the actual size to set
        // beside the estimate. The lambda borrows `pack` and is handed straight to the admission
        // call.
        auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, Failure> {
            auto host = build_qwen3_asr_host_runtime(*pack);
            // The variant alternative is picked by index, so the builder's text lands in the third
            // one whatever other alternatives could be made from a string. Reordering the variant
            // would break this line.
            if (!host) return std::unexpected(Failure(std::in_place_index<2>, host.error().to_string()));
            auto bytes = qwen3_asr_host_runtime_retained_bytes(*host);
            if (!bytes) return std::unexpected(Failure(registry::PreparedRuntimeMeasureFailure{std::move(bytes.error())}));
            // One measured figure fills both byte counts; no separate, higher peak during the
            // build is reported.
            return host_memory::MeasuredHostState<Runtime>{std::move(*host), *bytes, *bytes};
        };
        return host_memory::admit_measured_host_state(
            quote, build_measure, [](StageFailure failure) { return Failure(std::move(failure)); }, host_memory::HostAdmissionClock::system());
    }

    // Admission's refusals are the registry's system-memory failure; a quote or measure failure
    // keeps its stage label.
    static Error stage_error(StageFailure failure) {
        std::string labelled = fmt::format("{}: {}", failure.stage, failure.detail);
        // The stage prefix decides the wording. A failure under "prepared_runtime_quote" stays
        // "prepared_runtime_quote: ...", while a stage starting with "host_state_" is wrapped as a
        // system-memory admission error.
        if (!failure.stage.starts_with("host_state_")) return labelled;
        return registry::BuiltinPreparedRuntimeError{registry::BuiltinPreparedRuntimeError::SystemMemoryAdmission{std::move(labelled)}}.to_string();
    }
    static Error cache_slot_unavailable() { return cache_unavailable(); }
};

}  // namespace

std::shared_ptr<Qwen3AsrHostCache> new_qwen3_asr_host_cache() {
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<Qwen3AsrHostRuntime>>(
        pools::host_cache_row(kCacheName)->max_entries, pools::available_memory_budget());
}

std::expected<host_memory::HostStateQuote, StageFailure> quote_qwen3_asr_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                         const ggml_runtime::GgufTensorIndex& index,
                                                                                         std::string_view content_id) {
    auto refused = [](std::string text) { return std::unexpected(registry::prepared_runtime_quote_failure(std::move(text))); };
    // The parsed config is needed to form the decoder's tensor contract, so an unsupported pack is
    // refused before any tensor is counted.
    auto config = qwen3_asr_metadata_contract(metadata);
    if (!config) return refused(config.error().to_string());
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::Qwen3Asr, content_id)};
    if (auto tables = registry::quote_prepared_tokenizer_tables(quote, metadata, true); !tables) return std::unexpected(std::move(tables.error()));
    auto contract = qwen3_asr_decoder_tensor_contract(index, *config);
    if (!contract) return refused(contract.error().to_string());
    auto obligations = qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!obligations) return refused(std::move(obligations.error()));
    // Holds views, not copies, so the obligations' names must outlive the set.
    std::set<std::string_view> bound;
    for (const auto& obligation : *obligations) bound.insert(obligation.tensor);
    // Tensors the decoder binds from the pack count as their descriptors; every other one as the
    // larger of its stored and its f32 size. The embedding and output matrix are the decoder's share.
    for (const auto& tensor : index.tensors()) {
        // Skips payload and descriptor alike, because the decoder plan quoted after the loop
        // accounts for these two; counting them here would charge them twice.
        if (tensor.name == contract->tail_names.token_embd || tensor.name == contract->tail_names.output_weight) continue;
        if (!bound.contains(tensor.name)) {
            // For example, 1000 half-precision values stored in 2000 bytes count as 4000, their
            // f32 size.
            auto payload = registry::require_prepared_runtime_tensor(quote, index, tensor.name, registry::TensorByteRule::LargerOfF32AndStored);
            if (!payload) return std::unexpected(std::move(payload.error()));
        }
        // Runs for bound and unbound tensors alike, so an unbound one adds both payload and
        // descriptor.
        if (auto meta = registry::require_prepared_runtime_tensor_meta(quote, index, tensor.name); !meta) return std::unexpected(std::move(meta.error()));
    }
    if (auto decoder = qwen_decoder::quote_qwen_decoder_plan(quote, index, *contract); !decoder) return std::unexpected(std::move(decoder.error()));
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

std::expected<host_memory::HostStateQuote, StageFailure> quote_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& pack,
                                                                                      std::string_view content_id) {
    // Gives open and parse failures the same stage label as failures of the quote itself.
    auto failed = [](std::string text) { return std::unexpected(registry::prepared_runtime_quote_failure(std::move(text))); };
    auto reader = ggml_runtime::open_gguf_tensor_reader(pack);
    if (!reader) return failed(reader.error().to_string());
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return failed(std::move(metadata.error().message));
    return quote_qwen3_asr_prepared_runtime(*metadata, *reader->index, content_id);
}

std::expected<SharedQwen3AsrHost, std::string> qwen3_asr_host_runtime_for_pack(const std::shared_ptr<Qwen3AsrHostCache>& cache,
                                                                               const ggml_runtime::RuntimeSource& pack) {
    // The content id is the cache key and also goes into the quote's resource id.
    const std::string content_id = ggml_runtime::runtime_source_content_id(pack);
    return registry::prepared_runtime_for_pack<HostFamily>(cache, content_id, &pack);
}

}  // namespace vestral::models::qwen
