/*
 * Picks the tokenizer that an architecture's builtin descriptor names by id and builds it from the
 * pack's metadata. Each way to fail keeps its own error: no descriptor for the name, an id not
 * handled here, or a known id whose tokenizer could not be made.
 */
#include "registry/builtin_tokenizer.h"

#include "arch/builtin_inventory.h"
#include "registry/unavailable_family_executor.h"

namespace vestral::registry {

std::expected<BuiltinTokenizer, BuiltinTokenizerError> builtin_tokenizer_for_architecture(std::string_view architecture,
                                                                                          const LoadedPack& pack) {
    using E = BuiltinTokenizerError;
    const auto* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr) return std::unexpected(E{E::UnknownArchitecture{std::string(architecture)}});
    const std::string_view tokenizer = descriptor->tokenizer_id;
    if (tokenizer == "whisper.hf-bpe.v1") {
        auto built = models::whisper::load_whisper_gguf_tokenizer(pack.metadata);
        if (!built) return std::unexpected(E{E::MaterializationFailed{std::string(tokenizer), std::move(built.error())}});
        return std::move(*built);
    }
    // Known but not built here: it fails as MaterializationFailed with the reason for its model
    // family, so callers can tell it from an unknown id.
    if (tokenizer == "qwen3-asr.spm.v1") {
        return std::unexpected(E{E::MaterializationFailed{std::string(tokenizer), unavailable_runtime_reason(descriptor->model_family)}});
    }
    return std::unexpected(E{E::UnknownTokenizer{std::string(tokenizer)}});
}

}  // namespace vestral::registry
