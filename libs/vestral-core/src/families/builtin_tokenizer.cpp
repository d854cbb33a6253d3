/*
 * Resolves an architecture id to its descriptor's tokenizer id, then builds the matching tokenizer
 * from the pack's metadata. An unknown architecture, an unknown tokenizer id and a loader's own
 * error each come back as a different error kind.
 */
#include "families/builtin_tokenizer.h"

#include "arch/builtin_inventory.h"

namespace vestral::families {

std::expected<BuiltinTokenizer, registry::BuiltinTokenizerError> builtin_tokenizer_for_architecture(std::string_view architecture,
                                                                                                    const registry::LoadedPack& pack) {
    using E = registry::BuiltinTokenizerError;
    const auto* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr) return std::unexpected(E{E::UnknownArchitecture{std::string(architecture)}});
    const std::string_view tokenizer = descriptor->tokenizer_id;
    // Ids are compared whole, version suffix included, so a descriptor that declares another
    // version falls through to UnknownTokenizer until a branch is added here.
    if (tokenizer == "whisper.hf-bpe.v1") {
        auto built = models::whisper::load_whisper_gguf_tokenizer(pack.metadata);
        if (!built) return std::unexpected(E{E::MaterializationFailed{std::string(tokenizer), std::move(built.error())}});
        return std::move(*built);
    }
    if (tokenizer == "qwen3-asr.spm.v1") {
        auto built = models::qwen::load_qwen3_asr_tokenizer(pack.metadata);
        if (!built) return std::unexpected(E{E::MaterializationFailed{std::string(tokenizer), std::move(built.error())}});
        return std::move(*built);
    }
    return std::unexpected(E{E::UnknownTokenizer{std::string(tokenizer)}});
}

}  // namespace vestral::families
