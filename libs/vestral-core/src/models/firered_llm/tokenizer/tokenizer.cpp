/*
 * Builds the tokenizer from pack metadata and turns generated ids back into text. Materializing
 * checks the tokenizer kind, reads the token and merge lists and the special ids, builds the BPE
 * tables, and then checks the ids against them. Detokenizing relies on those stored ids to know
 * which tokens to leave out.
 */
#include "models/firered_llm/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include "common/text.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::firered_llm {

namespace {

constexpr std::string_view kLabel = "FireRedASR2-LLM";

std::unexpected<execution::NativeAsrError> unsupported(std::string text) {
    return std::unexpected(execution::NativeAsrError::model_pack_unsupported(std::move(text)));
}

}  // namespace

std::expected<FireRedLlmTokenizer, execution::NativeAsrError> materialize_firered_llm_tokenizer(const ggml_runtime::GgufMetadata& m) {
    constexpr std::string_view kModelKey = "tokenizer.ggml.model";
    auto model = ggml_runtime::gguf_tokenizer_nonempty_string(m, kModelKey, kLabel);
    if (!model) return unsupported(std::move(model.error()));
    // The comparison ignores ASCII case, so "GPT2" is accepted as well.
    if (!equals_ignore_ascii_case(*model, "gpt2")) return unsupported(fmt::format("{} GGUF tokenizer key '{}' must be '{}', got '{}'", kLabel, kModelKey, "gpt2", *model));
    auto lists = decoding::read_gguf_bpe_lists(m, "firered_llm.llm.vocab_size", kLabel);
    if (!lists) return unsupported(std::move(lists.error()));
    FireRedLlmTokenizer t;
    // Pairs each key with the field it fills, so both loops below cover the same ids. The pointers
    // refer to the local t and are used only before it is returned.
    const std::pair<std::string_view, std::uint32_t*> ids[] = {{"firered_llm.llm.speech_token_id", &t.speech_token_id},
                                                               {"firered_llm.llm.chatml_im_start_token_id", &t.chatml_im_start_token_id},
                                                               {"firered_llm.llm.chatml_im_end_token_id", &t.chatml_im_end_token_id},
                                                               {"firered_llm.llm.endoftext_token_id", &t.endoftext_token_id}};
    for (auto [key, slot] : ids) {
        auto id = ggml_runtime::gguf_tokenizer_required_u32(m, key, kLabel);
        if (!id) return unsupported(std::move(id.error()));
        *slot = *id;
    }
    auto bpe = decoding::build_bpe_tokenizer(lists->tokens, lists->merges, kLabel, kLabel);
    if (!bpe) return unsupported(std::move(bpe.error()));
    t.bpe = std::move(*bpe);
    // This needs a second loop because the ids can be checked only once the vocabulary is built.
    // The error is already a NativeAsrError and is passed on without the wrapper used above.
    for (auto [key, slot] : ids) {
        if (auto ok = decoding::gguf_token_id_checked(t.bpe, *slot); !ok) return std::unexpected(std::move(ok.error()));
    }
    return t;
}

std::expected<std::string, execution::NativeAsrError> detokenize_firered_llm(const FireRedLlmTokenizer& t, std::span<const std::uint32_t> ids) {
    const std::uint32_t special[] = {t.speech_token_id, t.chatml_im_start_token_id, t.chatml_im_end_token_id, t.endoftext_token_id};
    return decoding::decode_bpe_token_ids(t.bpe, special, ids);
}

}  // namespace vestral::models::firered_llm
