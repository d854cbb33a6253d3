#include "models/qwen/host_runtime_cache.h"

#include <fmt/format.h>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "pools/owner_pool_table.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::qwen {

namespace {

using ggml_runtime::StageFailure;

constexpr std::string_view kCacheName = "qwen3-asr";

std::string cache_unavailable() { return std::string(pools::host_cache_row(kCacheName)->unavailable.value_or("")); }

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
        auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, Failure> {
            auto host = build_qwen3_asr_host_runtime(*pack);
            if (!host) return std::unexpected(Failure(std::in_place_index<2>, std::move(host.error())));
            const std::uint64_t bytes = qwen3_asr_host_runtime_bytes(*host);
            return host_memory::MeasuredHostState<Runtime>{std::move(*host), bytes, bytes};
        };
        return host_memory::admit_measured_host_state(
            quote, build_measure, [](StageFailure failure) { return Failure(std::move(failure)); }, host_memory::HostAdmissionClock::system());
    }

    static Error stage_error(StageFailure failure) {
        return fmt::format("builtin qwen prepared runtime build failed: {}: {}", failure.stage, failure.detail);
    }
    static Error cache_slot_unavailable() { return cache_unavailable(); }
};

}  // namespace

std::shared_ptr<Qwen3AsrHostCache> new_qwen3_asr_host_cache() {
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<Qwen3AsrHostRuntime>>(
        pools::host_cache_row(kCacheName)->max_entries, pools::available_memory_budget());
}

std::expected<host_memory::HostStateQuote, StageFailure> quote_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& pack,
                                                                                      std::string_view content_id) {
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::Qwen3Asr, content_id)};
    auto reader = ggml_runtime::open_gguf_tensor_reader(pack);
    if (!reader) return std::unexpected(StageFailure{"prepared_runtime_quote", reader.error().to_string()});
    // The audio encoder's matrices stay in the pack; its vectors, kernels and the front end's tables are copied.
    for (const auto& tensor : reader->index->tensors()) {
        const bool copied = tensor.name.starts_with("audio.") && (tensor.dims.size() != 2 || tensor.name == "audio.mel_filters");
        if (!copied) continue;
        auto added = registry::require_prepared_runtime_tensor(quote, *reader->index, tensor.name, registry::TensorByteRule::F32Values);
        if (!added) return std::unexpected(std::move(added.error()));
    }
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (metadata) {
        auto tables = registry::quote_prepared_tokenizer_tables(quote, *metadata, true);
        if (!tables) return std::unexpected(std::move(tables.error()));
    }
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

std::expected<SharedQwen3AsrHost, std::string> qwen3_asr_host_runtime_for_pack(const std::shared_ptr<Qwen3AsrHostCache>& cache,
                                                                               const ggml_runtime::RuntimeSource& pack) {
    const std::string content_id = ggml_runtime::runtime_source_content_id(pack);
    return registry::prepared_runtime_for_pack<HostFamily>(cache, content_id, &pack);
}

}  // namespace vestral::models::qwen
