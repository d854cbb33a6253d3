/*
 * Loads a pack's tokenizer from its GGUF metadata in a fixed order: the model name, the token and
 * merge lists, the three special ids, then the built vocabulary the ids are checked against. Each
 * stage returns at its first failure, so a caller gets either a complete tokenizer or one text.
 */
#include "models/funasr_nano/tokenizer/pack_tokenizer.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::funasr_nano {

std::expected<FunasrNanoPackTokenizer, std::string> load_funasr_nano_pack_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    constexpr std::string_view label = kFunasrNanoTokenizerLabel;
    auto model = ggml_runtime::gguf_tokenizer_nonempty_string(metadata, "tokenizer.ggml.model", label);
    if (!model) return std::unexpected(std::move(model.error()));
    // Outer whitespace and ASCII case do not matter: " GPT2 " is accepted as gpt2.
    const std::string_view trimmed = trim_unicode_whitespace(*model);
    if (!equals_ignore_ascii_case(trimmed, "gpt2")) {
        return std::unexpected(fmt::format("{} GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got '{}'", label, trimmed));
    }
    auto lists = decoding::read_gguf_bpe_lists(metadata, "funasr.llm.vocab_size", label);
    if (!lists) return std::unexpected(std::move(lists.error()));
    FunasrNanoPackTokenizer out;
    // The pointers aim at fields of `out`, so both loops below work on the same three ids.
    const std::pair<std::string_view, std::uint32_t*> ids[] = {{"funasr.llm.chatml_im_start_token_id", &out.chatml_im_start_token_id},
                                                               {"funasr.llm.chatml_im_end_token_id", &out.chatml_im_end_token_id},
                                                               {"funasr.llm.endoftext_token_id", &out.endoftext_token_id}};
    for (auto [key, id] : ids) {
        auto value = ggml_runtime::gguf_tokenizer_required_u32(metadata, key, label);
        if (!value) return std::unexpected(std::move(value.error()));
        *id = *value;
    }
    auto built = decoding::build_bpe_tokenizer(lists->tokens, lists->merges, label, label);
    if (!built) return std::unexpected(std::move(built.error()));
    out.tokenizer = std::move(*built);
    // The range check waits for the build because the built token list gives the bound: with 10
    // tokens id 9 passes and id 10 is refused.
    for (auto [key, id] : ids) {
        if (*id >= out.tokenizer.tokens.size()) {
            return std::unexpected(fmt::format("{} tokenizer token id {} is out of range for vocab size {}", label, *id, out.tokenizer.tokens.size()));
        }
    }
    return out;
}

}  // namespace vestral::models::funasr_nano
