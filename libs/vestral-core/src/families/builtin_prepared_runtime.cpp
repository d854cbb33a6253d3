#include "families/builtin_prepared_runtime.h"

#include "arch/builtin_inventory.h"
#include "common/overloaded.h"
#include "models/qwen/host_runtime_cache.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::families {

namespace {

using registry::BuiltinPreparedRuntimeError;
using Kind = arch::SharedPreparedRuntime;

// None for an id that is not a builtin architecture.
std::optional<Kind> shared_runtime_kind(std::string_view architecture) {
    const auto* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr) return std::nullopt;
    return descriptor->shared_prepared_runtime;
}

}  // namespace

std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_prepared_runtime(std::string_view architecture,
                                                                                            const ggml_runtime::GgufMetadata& metadata,
                                                                                            const ggml_runtime::GgufTensorIndex& index,
                                                                                            std::string_view content_id) {
    auto refused = [](std::string text) { return std::unexpected(registry::prepared_runtime_quote_failure(std::move(text))); };
    const auto kind = shared_runtime_kind(architecture);
    if (!kind) return refused(registry::unknown_prepared_runtime_architecture_text(architecture));
    switch (*kind) {
        case Kind::Qwen3Asr: return models::qwen::quote_qwen3_asr_prepared_runtime(metadata, index, content_id);
        case Kind::CohereTranscribe: return models::cohere::cohere_owned_tensor_names(metadata, index, content_id);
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
            if (!built) return std::unexpected(std::move(built.error()));
            return std::make_shared<const models::qwen::Qwen3AsrHostRuntime>(std::move(*built));
        }
        case Kind::CohereTranscribe: {
            auto built = models::cohere::build_cohere_prepared_runtime({request.source, request.metadata, request.index});
            if (!built) return std::unexpected(BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::CohereBuildFailed{built.error().to_string()}});
            return std::make_shared<const models::cohere::CoherePreparedRuntime>(std::move(*built));
        }
        case Kind::FamilyOwned: break;
    }
    return std::unexpected(BuiltinPreparedRuntimeError{BuiltinPreparedRuntimeError::FamilyOwned{std::string(request.architecture)}});
}

std::expected<std::uint64_t, std::string> prepared_runtime_retained_bytes(const BuiltinPreparedRuntime& runtime) {
    return std::visit(Overloaded{[](const std::shared_ptr<const models::qwen::Qwen3AsrHostRuntime>& qwen) {
                                     return models::qwen::qwen3_asr_host_runtime_retained_bytes(*qwen);
                                 },
                                 [](const std::shared_ptr<const models::cohere::CoherePreparedRuntime>& cohere) {
                                     return models::cohere::quote_cohere_prepared_runtime(*cohere);
                                 }},
                      runtime);
}

}  // namespace vestral::families
