/*
 * Builds the tokenizer from pack metadata and turns generated ids back into text. Loading goes
 * from the model kind and the token and merge lists to the audio ids, then builds the BPE tables
 * and looks up the ChatML and digit tokens in them. The first failure ends the load, so a caller
 * gets a complete tokenizer or an error.
 */
#include "models/moss_td/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include "common/text.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::moss_td {

namespace {

using execution::NativeAsrError;

std::unexpected<NativeAsrError> unsupported(std::string text) { return std::unexpected(NativeAsrError::model_pack_unsupported(std::move(text))); }

}  // namespace

std::expected<MossTdTokenizer, NativeAsrError> load_moss_td_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    const std::string_view label = kMossTdTokenizerLabel;
    auto model = ggml_runtime::gguf_tokenizer_nonempty_string(metadata, "tokenizer.ggml.model", label);
    if (!model) return unsupported(std::move(model.error()));
    if (!equals_ignore_ascii_case(*model, "gpt2")) {
        return unsupported(fmt::format("moss-transcribe-diarize GGUF tokenizer key '{}' must be '{}', got '{}'", "tokenizer.ggml.model", "gpt2", *model));
    }
    auto lists = decoding::read_gguf_bpe_lists(metadata, "moss_td.llm.vocab_size", label);
    if (!lists) return unsupported(std::move(lists.error()));
    MossTdTokenizer t;
    // The two arrays run in parallel: key i fills the field behind pointer i, so their order must
    // match.
    std::uint32_t* audio_ids[] = {&t.audio_start_token_id, &t.audio_end_token_id, &t.audio_pad_token_id};
    const std::string_view audio_keys[] = {"moss_td.llm.audio_start_token_id", "moss_td.llm.audio_end_token_id", "moss_td.llm.audio_pad_token_id"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto id = ggml_runtime::gguf_tokenizer_required_u32(metadata, audio_keys[i], label);
        if (!id) return unsupported(std::move(id.error()));
        *audio_ids[i] = *id;
    }
    auto bpe = decoding::build_bpe_tokenizer(lists->tokens, lists->merges, label, label);
    if (!bpe) return unsupported(std::move(bpe.error()));
    t.bpe = std::move(*bpe);
    // The lookup reads t.bpe by reference, so it works only once the built tokenizer has been
    // moved in above.
    auto find = [&](std::string_view text) { return t.bpe.tokens.find(text); };
    const auto im_start = find("<|im_start|>");
    if (!im_start) return unsupported(std::string(decoding::kMossMissingImStart));
    t.im_start_token_id = *im_start;
    const auto im_end = find("<|im_end|>");
    if (!im_end) return unsupported("moss-transcribe-diarize tokenizer vocab has no '<|im_end|>' entry");
    t.im_end_token_id = *im_end;
    for (char digit = '0'; digit <= '9'; ++digit) {
        // Each digit must be a token of its own; the id of '7' lands in slot 7.
        const auto id = find(std::string_view(&digit, 1));
        if (!id) return unsupported(fmt::format("moss-transcribe-diarize tokenizer vocab is missing a single-token entry for digit '{}'", digit));
        t.digit_token_ids[static_cast<std::size_t>(digit - '0')] = *id;
    }
    // The audio ids come straight from metadata rather than from a vocabulary lookup, so they are
    // checked against the built tokenizer, which has to exist by now. The error is already of the
    // returned type and needs no wrapping.
    for (std::uint32_t id : {t.audio_start_token_id, t.audio_end_token_id, t.audio_pad_token_id, t.im_start_token_id, t.im_end_token_id}) {
        if (auto ok = decoding::gguf_token_id_checked(t.bpe, id); !ok) return std::unexpected(std::move(ok.error()));
    }
    return t;
}

std::expected<std::string, NativeAsrError> decode_moss_td_token_text(const MossTdTokenizer& tokenizer, std::span<const std::uint32_t> ids) {
    const std::uint32_t special[] = {tokenizer.audio_start_token_id, tokenizer.audio_end_token_id, tokenizer.audio_pad_token_id,
                                     tokenizer.im_start_token_id, tokenizer.im_end_token_id};
    return decoding::decode_bpe_token_ids(tokenizer.bpe, special, ids);
}

}  // namespace vestral::models::moss_td
