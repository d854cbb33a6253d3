/*
 * Builds the vocabulary from pack metadata and uses it in both directions: ids to text for
 * results, words to ids for phrase bias. Loading fills both tables from the same token array, so
 * an id is simply the token's index there. The byte quote walks the same two tables to estimate
 * what a loaded tokenizer keeps in memory.
 */
#include "models/moonshine/tokenizer.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "common/text.h"
#include "decoding/spm_decode.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::moonshine {
namespace {

constexpr std::string_view kLabel = "Moonshine";
constexpr std::string_view kModelKey = "tokenizer.ggml.model";
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";
// The quote counts fixed widths for a text handle and a map entry, whatever the containers are here.
constexpr std::uint64_t kIdEntryBytes = 24;
// A power of two, 2^5, on which the entry limit in the quote below depends; change both together.
constexpr std::uint64_t kMapEntryBytes = 32;

}  // namespace

std::expected<MoonshineTokenizer, std::string> load_moonshine_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    FirstFailure<std::string> read;
    const auto model = read.value([&] { return ggml_runtime::gguf_tokenizer_nonempty_string(metadata, kModelKey, kLabel); });
    // The model name is compared without regard to ASCII case, and only when it was read.
    read.refuse_if(model && !equals_ignore_ascii_case(*model, "llama"),
                   [&] { return fmt::format("Moonshine GGUF tokenizer key '{}' must be '{}', got '{}'", kModelKey, "llama", *model); });
    const auto tokens = read.value([&] { return ggml_runtime::gguf_tokenizer_string_array(metadata, kTokensKey, kLabel); });
    read.refuse_if(tokens && (*tokens)->empty(), [] { return fmt::format("Moonshine GGUF tokenizer key '{}' cannot be empty", kTokensKey); });
    // The tokens are dereferenced just below, so a failed read must return before that.
    if (!read) return std::move(read).failure();
    MoonshineTokenizer out;
    const auto& pieces = **tokens;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Checked before the cast, which would otherwise turn index 2^32 into id 0.
        if (i > 0xFFFF'FFFFull) return std::unexpected(fmt::format("Moonshine tokenizer token index {} does not fit u32", i));
        // emplace leaves an existing key alone. For the tokens a, b, a the map holds a=0 and b=1,
        // while the id table keeps all three, so id 2 still decodes to a.
        out.token_to_id.emplace(pieces[i], static_cast<std::uint32_t>(i));
    }
    out.id_to_token = pieces;
    return out;
}

std::expected<std::string, std::string> moonshine_token_text(const MoonshineTokenizer& tokenizer, std::span<const std::uint32_t> ids,
                                                             decoding::SpmListEnd end) {
    std::vector<std::string_view> pieces;
    pieces.reserve(ids.size());
    for (auto id : ids) {
        // One unknown id fails the whole text rather than being skipped. The pieces are views into
        // the tokenizer's strings, so it must stay unchanged until decoding returns.
        if (id >= tokenizer.id_to_token.size()) return std::unexpected(fmt::format("Moonshine tokenizer id {} is not in vocab", id));
        pieces.push_back(tokenizer.id_to_token[id]);
    }
    return decoding::spm_decode_pieces(pieces, decoding::SpmDecodeOptions{}, end);
}

std::expected<std::uint64_t, std::string> quote_moonshine_tokenizer_bytes(const MoonshineTokenizer& tokenizer) {
    RetainedByteSum sum;
    FirstFailure<std::string> added;
    added.take([&] { return sum.add_capacity("moonshine tokenizer id table", tokenizer.id_to_token.capacity(), kIdEntryBytes); });
    // Strings are counted by capacity, not length, since the reserved room is what they hold.
    for (const auto& piece : tokenizer.id_to_token) added.take([&] { return sum.add_bytes("moonshine tokenizer id token", piece.capacity()); });
    const std::uint64_t entries = tokenizer.token_to_id.size();
    // Keeps the product below from wrapping: 2^59 entries of 32 bytes are exactly 2^64, so one
    // fewer is the most that fits.
    added.require(entries <= (1ull << 59) - 1, "moonshine tokenizer token map byte count overflowed");
    added.take([&] { return sum.add_bytes("moonshine tokenizer token map entries", entries * kMapEntryBytes); });
    for (const auto& [key, id] : tokenizer.token_to_id) added.take([&] { return sum.add_bytes("moonshine tokenizer token map key", key.capacity()); });
    return added.result(sum.total());
}

decoding::PhraseEncoding encode_moonshine_phrase_bias_entry(const MoonshineTokenizer& tokenizer, std::string_view entry) {
    return decoding::as_phrase_encoding(decoding::encode_phrase_bias_words(entry, tokenizer.token_to_id, kLabel));
}

}  // namespace vestral::models::moonshine
