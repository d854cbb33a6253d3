/*
 * Builds the token table from pack metadata, turns ids back into text and counts the bytes the
 * table holds. Pieces are stored by id, so decoding is an index lookup, while the map serves the
 * way from text to id. The build rejects an absent or empty list, and decoding checks each id
 * against the table it is given.
 */
#include "models/sensevoice/tokenizer.h"

#include <limits>

#include <fmt/format.h>

#include "common/first_failure.h"
#include "decoding/spm_decode.h"
#include "host_memory/host_state_quote.h"

namespace vestral::models::sensevoice {

std::expected<SenseVoiceTokenizer, std::string> build_sensevoice_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    if (!tokens) return std::unexpected(std::string("sensevoice pack missing tokenizer.ggml.tokens"));
    if (tokens->empty()) return std::unexpected(std::string("sensevoice tokenizer vocab is empty"));
    // Tests the last index, not the count. The empty check above must come first, or size() - 1
    // would wrap.
    if (tokens->size() - 1 > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("sensevoice token index exceeds u32"));
    SenseVoiceTokenizer out{*tokens, {}};
    // try_emplace leaves an existing key alone, so for the pieces a, b, a the map holds a as 0 and
    // b as 1, while pieces[2] is still a.
    for (std::uint32_t i = 0; i < out.pieces.size(); ++i) out.piece_ids.try_emplace(out.pieces[i], i);
    return out;
}

// One id outside the table fails the whole call, with no partial text. The views point into the
// tokenizer's own strings, which spares a copy per piece.
std::expected<std::string, std::string> decode_sensevoice_tokens(const SenseVoiceTokenizer& tokenizer, std::span<const std::uint32_t> ids) {
    std::vector<std::string_view> pieces;
    pieces.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        if (id >= tokenizer.pieces.size()) return std::unexpected(fmt::format("token id {} out of range (vocab {})", id, tokenizer.pieces.size()));
        pieces.emplace_back(tokenizer.pieces[id]);
    }
    const decoding::SpmDecodeOptions options{.keep_control_pieces = true,
                                             .no_byte_fallback = true,
                                             .leading_space = static_cast<std::uint8_t>(decoding::SpmLeadingSpace::Trim)};
    return decoding::spm_decode_pieces(pieces, options);
}

// Counts reserved capacity, not text length, for pieces and keys. The map's keys are separate
// copies of the piece text, so they are added in their own right.
std::expected<std::uint64_t, std::string> quote_sensevoice_tokenizer(const SenseVoiceTokenizer& tokenizer) {
    using Entry = std::pair<std::string, std::uint32_t>;
    std::uint64_t sum = 0;
    FirstFailure<std::string> run;
    run.take([&] { return host_memory::add_retained_vec_bytes(sum, tokenizer.pieces, "sensevoice tokenizer token table"); });
    for (const auto& piece : tokenizer.pieces) {
        run.take([&] { return host_memory::add_retained_capacity_bytes(sum, piece.capacity(), 1, "sensevoice tokenizer token text"); });
    }
    const std::uint64_t entries = tokenizer.piece_ids.size();
    // Divides to test the product before it is formed below.
    if (entries > std::numeric_limits<std::uint64_t>::max() / sizeof(Entry)) run.fail("sensevoice tokenizer map bytes overflowed");
    run.take([&] { return host_memory::add_retained_system_bytes(sum, entries * sizeof(Entry), "sensevoice tokenizer map entries"); });
    for (const auto& [key, id] : tokenizer.piece_ids) {
        run.take([&] { return host_memory::add_retained_capacity_bytes(sum, key.capacity(), 1, "sensevoice tokenizer map key"); });
    }
    return std::move(run).result(sum);
}

}  // namespace vestral::models::sensevoice
