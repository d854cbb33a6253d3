/*
 * Loads the byte-level BPE vocabulary from GGUF metadata, puts a figure on its memory and decodes
 * ids to text. Loading and quoting read keys through a record of the first failure and touch the
 * values only after its status has been checked. Decoding works on a loaded tokenizer and gathers
 * raw bytes for all ids before making text of them.
 */
#include "models/granite_speech/text/tokenizer.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/text.h"
#include "common/utf8_lossy.h"
#include "decoding/gpt2_bpe.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::granite_speech {

namespace {

constexpr std::string_view kModelKey = "tokenizer.ggml.model";
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";
constexpr std::string_view kMergesKey = "tokenizer.ggml.merges";

execution::NativeAsrError unsupported(std::string reason) { return execution::NativeAsrError::model_pack_unsupported(std::move(reason)); }

}  // namespace

std::string GraniteTokenizerError::to_string() const {
    if (kind == Kind::Codec) return fmt::format("granite-speech tokenizer encode/decode failed: {}", text);
    return fmt::format("granite-speech tokenizer: {}", text);
}

std::expected<GraniteTokenizer, execution::NativeAsrError> load_granite_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    // The keys in order; the first missing or wrong one decides.
    FirstFailure<std::string> read;
    const std::string model = read.take([&] { return ggml_runtime::gguf_tokenizer_nonempty_string(metadata, kModelKey, kGraniteTokenizerLabel); });
    // Case is ignored, so "GPT2" passes as well.
    read.require(equals_ignore_ascii_case(model, "gpt2"),
                 fmt::format("granite-speech GGUF tokenizer key '{}' must be '{}', got '{}'", kModelKey, "gpt2", model));
    const auto* tokens = read.take([&] { return ggml_runtime::gguf_tokenizer_nonempty_string_array(metadata, kTokensKey, kGraniteTokenizerLabel); });
    const auto* merges = read.take([&] { return ggml_runtime::gguf_tokenizer_string_array(metadata, kMergesKey, kGraniteTokenizerLabel); });
    // The pointers are dereferenced below, so the status has to be checked first. They may be null
    // after a failed read.
    if (auto ok = read.status(); !ok) return std::unexpected(unsupported(ok.error()));
    auto built = decoding::build_bpe_tokenizer(*tokens, *merges, kGraniteTokenizerLabel, kGraniteTokenizerLabel);
    if (!built) return std::unexpected(unsupported(built.error()));
    return std::move(*built);
}

std::expected<std::uint64_t, execution::NativeAsrError> quote_granite_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    FirstFailure<std::string> read;
    // Sizes the tokenizer from the two arrays alone. The model key and the demand for a nonempty
    // token list belong to loading, so a quote that succeeds doesn't mean the load will.
    const auto* tokens = read.take([&] { return ggml_runtime::gguf_tokenizer_string_array(metadata, kTokensKey, kGraniteTokenizerLabel); });
    const auto* merges = read.take([&] { return ggml_runtime::gguf_tokenizer_string_array(metadata, kMergesKey, kGraniteTokenizerLabel); });
    if (auto ok = read.status(); !ok) return std::unexpected(unsupported(ok.error()));
    auto bytes = decoding::quote_gpt2_bpe_tokenizer(*tokens, *merges, kGraniteTokenizerLabel);
    if (!bytes) return std::unexpected(unsupported(fmt::format("granite-speech tokenizer memory quote failed: {}", bytes.error().to_string())));
    return *bytes;
}

std::expected<std::uint64_t, std::string> measure_granite_tokenizer_bytes(const GraniteTokenizer& tokenizer) {
    return decoding::measure_gguf_bpe_tokenizer_bytes(tokenizer);
}

std::expected<std::string, GraniteTokenizerError> decode_granite_tokens(const GraniteTokenizer& tokenizer, std::span<const std::uint32_t> ids) {
    // Bytes are joined across all ids before the UTF-8 step, because one character may be split
    // between tokens. If "é" arrives as C3 in one token and A9 in the next, decoding each token
    // alone would give replacement characters.
    std::string bytes;
    for (std::uint32_t id : ids) {
        // Ids index the token list directly: with 100 tokens, 99 is the last valid id and 100 is
        // refused. One bad id fails the whole call and the text gathered so far is dropped.
        if (id >= tokenizer.tokens.size()) {
            return std::unexpected(GraniteTokenizerError{GraniteTokenizerError::Kind::Message, fmt::format("granite-speech tokenizer id {} is not in vocab", id)});
        }
        // Vocabulary entries are written in GPT-2's printable byte alphabet, where for example "Ġ"
        // stands for the space byte 0x20, so each has to be mapped back to raw bytes.
        bytes += decoding::gpt2_unicode_to_bytes(tokenizer.tokens[id]);
    }
    return utf8_lossy(bytes);
}

}  // namespace vestral::models::granite_speech
