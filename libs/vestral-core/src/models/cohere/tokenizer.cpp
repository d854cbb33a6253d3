/*
 * Builds a two-way vocabulary from pack metadata and uses one direction for each job: the list
 * turns ids into text, the map turns text into ids. Loading fills both from the same array, so
 * that a piece's position in the list is its id in the map, and the other functions rely on that
 * agreement. The rest measures the host memory the two containers hold and converts ids into
 * decoder input rows.
 */
#include "models/cohere/tokenizer.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/retained_bytes.h"
#include "common/text.h"
#include "decoding/graph_input_indices.h"
#include "decoding/spm_decode.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::cohere {
namespace {

constexpr std::string_view kLabel = "Cohere Transcribe";
constexpr std::string_view kModelKey = "tokenizer.ggml.model";
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";

std::unexpected<execution::NativeAsrError> unsupported(std::string message) {
    return std::unexpected(execution::NativeAsrError::model_pack_unsupported(std::move(message)));
}

// The quote counts fixed widths for a text handle and a map entry, whatever the containers are here.
constexpr std::uint64_t kIdEntryBytes = 24;
constexpr std::uint64_t kMapEntryBytes = 32;

}  // namespace

std::expected<CohereTokenizer, execution::NativeAsrError> load_cohere_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    auto model = ggml_runtime::gguf_tokenizer_nonempty_string(metadata, kModelKey, kLabel);
    if (!model) return unsupported(model.error());
    // The comparison ignores ASCII case, so "LLaMA" passes as well.
    if (!equals_ignore_ascii_case(*model, "llama")) {
        return unsupported(fmt::format("Cohere Transcribe GGUF tokenizer key '{}' must be '{}', got '{}'", kModelKey, "llama", *model));
    }
    auto tokens = ggml_runtime::gguf_tokenizer_string_array(metadata, kTokensKey, kLabel);
    if (!tokens) return unsupported(tokens.error());
    if ((*tokens)->empty()) return unsupported(fmt::format("Cohere Transcribe GGUF tokenizer key '{}' cannot be empty", kTokensKey));
    CohereTokenizer out;
    const auto& pieces = **tokens;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Ids are stored as 32 bits. Without this check index 4294967296 would be cast to 0 and
        // share an id with the first piece.
        if (i > 0xFFFF'FFFFull) return unsupported(fmt::format("Cohere Transcribe tokenizer token index {} does not fit u32", i));
        // emplace leaves an existing entry alone and reports false. A repeated piece is refused
        // because its text could map back to only one of its two ids.
        if (!out.token_map.emplace(pieces[i], static_cast<std::uint32_t>(i)).second) {
            return unsupported(fmt::format("Cohere Transcribe GGUF tokenizer contains duplicate token '{}'", pieces[i]));
        }
    }
    // Copied, since pieces is a const reference to the array read from the metadata.
    out.id_table = pieces;
    return out;
}

std::expected<std::string, execution::NativeAsrError> cohere_token_text(const CohereTokenizer& tokenizer, std::span<const std::uint32_t> ids,
                                                                        decoding::SpmListEnd end) {
    std::vector<std::string_view> pieces;
    pieces.reserve(ids.size());
    for (auto id : ids) {
        // Valid ids run from 0 to size - 1, and a single id outside that range fails the whole
        // call without partial text.
        if (id >= tokenizer.id_table.size()) {
            return std::unexpected(execution::NativeAsrError::session_failed(fmt::format("Cohere tokenizer id {} is not in vocab", id)));
        }
        // The views point into id_table, so they hold only while the tokenizer is alive and
        // unchanged; they are used up before this function returns.
        pieces.push_back(tokenizer.id_table[id]);
    }
    return decoding::spm_decode_pieces(pieces, decoding::SpmDecodeOptions{}, end);
}

std::expected<std::uint64_t, std::string> quote_cohere_tokenizer(const CohereTokenizer& tokenizer) {
    RetainedByteTally sum;
    // Capacity is counted rather than size, because spare slots occupy memory too. The characters
    // of each piece are added separately below.
    sum.add_capacity("cohere tokenizer id table", tokenizer.id_table.capacity(), kIdEntryBytes);
    for (const auto& piece : tokenizer.id_table) sum.add_bytes("cohere tokenizer id token", piece.capacity());
    const std::uint64_t entries = tokenizer.token_map.size();
    // An entry counts 32 bytes, so 2^59 entries would come to 2^64 and wrap to 0, while 2^59 - 1
    // entries still fit.
    if (entries > (1ull << 59) - 1) sum.fail("cohere tokenizer token map byte count overflowed");
    sum.add_bytes("cohere tokenizer token map entries", entries * kMapEntryBytes);
    for (const auto& [key, id] : tokenizer.token_map) sum.add_bytes("cohere tokenizer token map key", key.capacity());
    return sum.total();
}

decoding::PhraseIds encode_cohere_text_tokens(const CohereTokenizer& tokenizer,
                                                                                              std::string_view text) {
    return decoding::encode_phrase_bias_words(text, tokenizer.token_map, kLabel);
}

decoding::PhraseEncoding encode_cohere_phrase_bias(const CohereTokenizer& tokenizer, std::string_view phrase) {
    // Goes through the plain text encoder, so a phrase gets the same ids as ordinary text and only
    // the result type differs.
    return decoding::as_phrase_encoding(encode_cohere_text_tokens(tokenizer, phrase));
}

std::expected<std::vector<std::int32_t>, CohereDecoderGraphError> cohere_token_rows_i32(std::span<const std::uint32_t> ids, std::uint64_t vocab_size) {
    // Only the error changes type here: the row conversion reports a plain string, which becomes
    // an invalid-input error of the decoder graph.
    return transform_error(decoding::token_rows_i32(ids, vocab_size), [](std::string m) { return CohereDecoderGraphError::input_invalid(std::move(m)); });
}

}  // namespace vestral::models::cohere
