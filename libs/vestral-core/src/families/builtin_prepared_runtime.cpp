/*
 * Prepares the host-side runtimes of Qwen3-ASR and Cohere Transcribe, which are shared through a
 * cache keyed by pack content. An acquire call maps the architecture to a kind, computes the
 * content id and passes the matching SharedRuntimeFamily to the registry's cache routine. That
 * type's hooks lead back to the functions here that quote, build and measure a runtime. Unknown
 * architectures and those whose runtime belongs to the family are refused with an error at each
 * entry point that takes an architecture.
 */
#include "families/builtin_prepared_runtime.h"

#include <fmt/format.h>

#include "arch/builtin_inventory.h"
#include "common/assert.h"
#include "common/expected_chain.h"
#include "models/cohere/prepared_runtime.h"
#include "models/qwen/prepared_runtime.h"
#include "models/qwen/prepared_runtime_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "pools/owner_pool_table.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::families {

namespace {

using registry::BuiltinPreparedRuntimeError;
using ggml_runtime::StageFailure;
using Kind = arch::SharedPreparedRuntime;
using QwenRuntime = models::qwen::Qwen3AsrHostRuntime;
using CohereRuntime = models::cohere::CoherePreparedRuntime;

// None for an id that is not a builtin architecture.
std::optional<Kind> shared_runtime_kind(std::string_view architecture) {
    const auto* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr) return std::nullopt;
    return descriptor->shared_prepared_runtime;
}

// The index is shared and not copied, so it can be kept by a runtime after this struct is gone.
struct ParsedPack {
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

std::expected<ParsedPack, std::string> parse_pack(const ggml_runtime::RuntimeSource& source) {
    // The reader is local and closes on return; only its shared index leaves with the result.
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(reader.error().to_string());
    // The metadata is parsed separately from the source's bytes, under the runtime pack limits, so
    // an oversized header ends in an error instead of unbounded work.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(std::move(metadata.error().message));
    return ParsedPack{std::move(*metadata), reader->index};
}

// The registry's admission site of one shared kind; the kind names the cache's slot text.
template <Kind K>
struct SharedRuntimeFamily {
    using Runtime = BuiltinPreparedRuntime;
    using Error = std::string;
    // Both members borrow from the caller and must outlive the cache call they are passed to.
    // Nothing here may store them.
    struct Captures {
        std::string_view architecture;
        const ggml_runtime::RuntimeSource& source;
    };
    using Failure = registry::PreparedRuntimeSiteFailure<Error>;

    // Parses the pack for itself and keeps nothing for the later build. A parse error is turned
    // into a StageFailure here, while the build below reports it as plain text.
    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& c) {
        auto pack = parse_pack(c.source);
        if (!pack) return std::unexpected(registry::prepared_runtime_quote_failure(std::move(pack.error())));
        return quote_prepared_runtime(c.architecture, pack->metadata, *pack->index, content_id);
    }

    static std::expected<host_memory::AdmittedHostState<Runtime>, Failure> admit(host_memory::HostStateQuote quote, const Captures& c) {
        // Passed to the registry as a callable, so the parse and the build happen when admission
        // runs it and not before. It captures by reference, which holds only while admit is on the
        // stack.
        auto build = [&]() -> std::expected<Runtime, Error> {
            auto pack = parse_pack(c.source);
            if (!pack) return std::unexpected(std::move(pack.error()));
            // The typed build error becomes text here because this family's Error is a string.
            return transform_error(build_prepared_runtime({c.architecture, c.source, pack->metadata, pack->index}),
                                   [](const BuiltinPreparedRuntimeError& e) { return e.to_string(); });
        };
        return registry::admit_prepared_runtime<Error>(quote, build, prepared_runtime_retained_bytes);
    }

    // Admission's refusals are the registry's system-memory failure; a quote or measure failure
    // keeps its stage label.
    static Error stage_error(StageFailure failure) {
        std::string labelled = fmt::format("{}: {}", failure.stage, failure.detail);
        // The prefix tells the two cases apart. For instance, stage host_state_x with detail full
        // gives the text host_state_x: full wrapped as a system-memory failure, while stage quote
        // with detail bad is returned as quote: bad.
        if (!failure.stage.starts_with("host_state_")) return labelled;
        return BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::SystemMemoryAdmission{std::move(labelled)}}.to_string();
    }
    static Error cache_slot_unavailable() {
        return std::string(pools::host_cache_row(K == Kind::Qwen3Asr ? "qwen3-asr" : "cohere")->unavailable.value_or(""));
    }
};

}  // namespace

// Maps the architecture to its kind first, then lets the family's code do the quoting. It takes
// parsed metadata and an index, so it opens no file itself.
std::expected<host_memory::HostStateQuote, StageFailure> quote_prepared_runtime(std::string_view architecture,
                                                                                const ggml_runtime::GgufMetadata& metadata,
                                                                                const ggml_runtime::GgufTensorIndex& index,
                                                                                std::string_view content_id) {
    auto refused = [](std::string text) { return std::unexpected(registry::prepared_runtime_quote_failure(std::move(text))); };
    const auto kind = shared_runtime_kind(architecture);
    if (!kind) return refused(registry::unknown_prepared_runtime_architecture_text(architecture));
    switch (*kind) {
        case Kind::Qwen3Asr: return models::qwen::quote_qwen3_asr_prepared_runtime(metadata, index, content_id);
        case Kind::CohereTranscribe: return models::cohere::cohere_owned_tensor_names(metadata, index, content_id);
        // Leaves the switch for the refusal below it. With no default label, a compiler can warn
        // when a new kind is not handled.
        case Kind::FamilyOwned: break;
    }
    return refused(registry::family_owned_prepared_runtime_quote_text(architecture));
}

std::expected<BuiltinPreparedRuntime, BuiltinPreparedRuntimeError> build_prepared_runtime(const BuiltinPreparedRuntimeRequest& request) {
    const auto kind = shared_runtime_kind(request.architecture);
    if (!kind) return std::unexpected(BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::UnknownArchitecture{std::string(request.architecture)}});
    switch (*kind) {
        case Kind::Qwen3Asr: {
            auto built = models::qwen::build_qwen3_asr_host_runtime(request.source);
            // Qwen's error already has this function's error type and passes through; Cohere's,
            // below, is flattened to text and wrapped in CohereBuildFailed.
            if (!built) return std::unexpected(std::move(built.error()));
            // Held as a pointer to const, since several users may share one runtime once it is
            // cached. The stored type must stay the one that prepared_runtime_retained_bytes asks
            // for.
            return BuiltinPreparedRuntime(std::make_shared<const QwenRuntime>(std::move(*built)));
        }
        case Kind::CohereTranscribe: {
            auto built = models::cohere::build_cohere_prepared_runtime({request.source, request.metadata, request.index});
            if (!built) return std::unexpected(BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::CohereBuildFailed{built.error().to_string()}});
            return BuiltinPreparedRuntime(std::make_shared<const CohereRuntime>(std::move(*built)));
        }
        case Kind::FamilyOwned: break;
    }
    return std::unexpected(BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::FamilyOwned{std::string(request.architecture)}});
}

std::expected<std::uint64_t, std::string> prepared_runtime_retained_bytes(const BuiltinPreparedRuntime& runtime) {
    // Tries one type after the other; as yields null when the runtime holds something else, so a
    // third shared kind needs its own branch before the assertion.
    if (auto qwen = runtime.as<QwenRuntime>()) return models::qwen::qwen3_asr_host_runtime_retained_bytes(*qwen);
    const auto cohere = runtime.as<CohereRuntime>();
    VESTRAL_ASSERT(cohere != nullptr, "a shared prepared runtime is Qwen3-ASR's or Cohere Transcribe's");
    return models::cohere::quote_cohere_prepared_runtime(*cohere);
}

}  // namespace vestral::families

std::expected<vestral::registry::SharedBuiltinPreparedRuntime, std::string> vestral::registry::acquire_builtin_prepared_runtime(
    const std::shared_ptr<BuiltinPreparedRuntimeCache>& cache, std::string_view architecture, const ggml_runtime::RuntimeSource& source) {
    using families::SharedRuntimeFamily;
    const auto kind = families::shared_runtime_kind(architecture);
    if (!kind) return std::unexpected(unknown_prepared_runtime_architecture_text(architecture));
    // The content id and not the path is the cache key. It is computed after the architecture
    // test, so an unknown name costs no work on the source.
    const std::string content_id = ggml_runtime::runtime_source_content_id(source);
    switch (*kind) {
        case families::Kind::Qwen3Asr:
            // The kind is known only at run time but the family is a template argument, so each
            // shared kind needs its own call.
            return prepared_runtime_for_pack<SharedRuntimeFamily<families::Kind::Qwen3Asr>>(cache, content_id, {architecture, source});
        case families::Kind::CohereTranscribe:
            return prepared_runtime_for_pack<SharedRuntimeFamily<families::Kind::CohereTranscribe>>(cache, content_id, {architecture, source});
        case families::Kind::FamilyOwned: break;
    }
    return std::unexpected(BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::FamilyOwned{std::string(architecture)}}.to_string());
}
