/*
 * Gathers a Whisper checkpoint's vocabulary, merges and special token ids from one of two file
 * layouts, checks them, and lays them out as the tables and metadata entries of a pack. Both
 * readers produce the same intermediate Collected, which read_whisper_checkpoint_tokenizer passes
 * to assemble_whisper_import_tokenizer. The rules on dense ids, required tokens and id ranges are
 * applied there, so they hold for both layouts. build_whisper_pack_metadata then combines the
 * finished tokenizer with the model configuration and does no checking of its own. No state
 * outlives a call.
 */
#include "models/whisper/import/tokenizer_import.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/file_io.h"
#include "common/utf8_error.h"
#include "common/utf8_lossy.h"
#include "pack_import/checkpoint_files.h"
#include "packs/pack_metadata.h"

namespace vestral::models::whisper {

namespace {

namespace fs = std::filesystem;
using Vocab = std::map<std::string, std::uint32_t>;

// Returning std::unexpected rather than a full std::expected lets functions with different value
// types share this helper.
std::unexpected<std::string> import_failure(std::string text) { return std::unexpected(std::move(text)); }

// Reads at most kCheckpointTextMaxBytes and turns a failure into a finished text. The path goes
// through utf8_lossy because a native path need not be valid UTF-8.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    auto bytes = read_file(path, pack_import::kCheckpointTextMaxBytes);
    if (!bytes) return import_failure(fmt::format("Whisper tokenizer import could not read '{}': {}", utf8_lossy(path.native()), bytes.error().to_string()));
    return std::move(*bytes);
}

// What either file layout yields before assembly. The ids in `vocab` may still have gaps or
// duplicates, and `special_ids` may name ids that the vocabulary lacks.
struct Collected {
    Vocab vocab;
    std::vector<std::string> merges;
    std::set<std::uint32_t> special_ids;
};

std::expected<Collected, std::string> from_tokenizer_json(const fs::path& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto doc = parse_whisper_tokenizer_json_bytes(*bytes);
    if (!doc) return import_failure(fmt::format("Whisper {} is invalid JSON: {}", "tokenizer.json", doc.error().to_string()));
    Collected out{std::move(doc->model.vocab), {}, {}};
    for (const auto& token : doc->added_tokens) {
        // An added token may repeat a vocabulary entry as long as the id agrees. If a text already
        // has id 50257, a second 50257 changes nothing, while 50300 is refused; without the check
        // emplace would keep the old id and drop the new one unnoticed.
        const auto [it, inserted] = out.vocab.emplace(token.content, token.id);
        if (!inserted && it->second != token.id) {
            return import_failure(fmt::format("Whisper tokenizer token '{}' maps to conflicting ids {} and {}", token.content, it->second, token.id));
        }
        // A token without the flag still joins the vocabulary above; it just isn't listed as
        // special.
        if (token.special) out.special_ids.insert(token.id);
    }
    out.merges.reserve(doc->model.merges.size());
    for (auto& merge : doc->model.merges) out.merges.push_back(std::move(merge.text));
    // Ids that the post processor inserts count as special even when no added token flags them.
    // They are not looked up here; the range check in assembly covers them.
    if (doc->post_processor) {
        for (const auto& [name, binding] : doc->post_processor->special_tokens) out.special_ids.insert(binding.ids.begin(), binding.ids.end());
    }
    return out;
}

std::expected<Collected, std::string> from_vocab_and_merges(const fs::path& root) {
    auto vocab_bytes = read_whole(root / "vocab.json");
    if (!vocab_bytes) return std::unexpected(vocab_bytes.error());
    auto vocab = json::from_text<Vocab>(*vocab_bytes);
    if (!vocab) return import_failure(fmt::format("Whisper tokenizer import {} is invalid JSON: {}", "vocab.json", vocab.error().to_string()));
    const fs::path merges_path = root / "merges.txt";
    auto merges_text = read_whole(merges_path);
    if (!merges_text) return std::unexpected(merges_text.error());
    // merges.txt is plain text, so no JSON parse stands between its bytes and the token tables.
    // The encoding is checked on the whole text before it is split into lines.
    if (auto bad = utf8_error_description(*merges_text)) {
        return import_failure(fmt::format("Whisper tokenizer import could not read '{}': {}", utf8_lossy(merges_path.native()), *bad));
    }
    Collected out{std::move(*vocab), pack_import::collect_meaningful_lines(*merges_text), {}};
    const fs::path added_path = root / "added_tokens.json";
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the probe fails, so such a
    // failure is treated like an absent file and the import goes on without it.
    if (fs::exists(added_path, ec)) {
        auto added_bytes = read_whole(added_path);
        if (!added_bytes) return std::unexpected(added_bytes.error());
        auto added = parse_whisper_added_tokens_file(*added_bytes);
        if (!added) return import_failure(fmt::format("Whisper tokenizer import {} is invalid JSON: {}", "added_tokens.json", added.error().to_string()));
        // The parsed file holds either a map from text to id or a list of token objects. In both
        // forms the id goes straight into the special set, with no flag consulted as in the
        // tokenizer.json route.
        if (const auto* map = std::get_if<0>(&added->tokens)) {
            for (const auto& [text, id] : *map) out.special_ids.insert(id);
        } else {
            for (const auto& token : std::get<1>(added->tokens)) out.special_ids.insert(token.id);
        }
    }
    return out;
}

}  // namespace

std::expected<WhisperImportTokenizer, std::string> read_whisper_checkpoint_tokenizer(const fs::path& source_root) {
    const fs::path tokenizer_json = source_root / "tokenizer.json";
    std::error_code ec;
    // The choice rests on whether tokenizer.json exists. If it exists but cannot be read or
    // parsed, that error is returned and vocab.json is not tried.
    return and_then(fs::exists(tokenizer_json, ec) ? from_tokenizer_json(tokenizer_json) : from_vocab_and_merges(source_root), [](Collected c) {
        return assemble_whisper_import_tokenizer(std::move(c.vocab), std::move(c.merges), std::move(c.special_ids));
    });
}

std::expected<WhisperImportTokenizer, std::string> assemble_whisper_import_tokenizer(Vocab vocab, std::vector<std::string> merges,
                                                                                     std::set<std::uint32_t> special_ids) {
    if (vocab.empty()) return import_failure("Whisper tokenizer import requires non-empty vocab");
    if (merges.empty()) return import_failure("Whisper tokenizer import requires non-empty merges");
    for (const auto& [text, id] : vocab) {
        // The search covers the string's full length, so it finds a NUL that a JSON escape placed
        // in the middle of a token, which C string functions would take for the end.
        if (text.find('\0') != std::string::npos) return import_failure("Whisper tokenizer import found NUL byte in vocab token");
    }
    for (const auto& merge : merges) {
        if (merge.find('\0') != std::string::npos) return import_failure("Whisper tokenizer import found NUL byte in merges entry");
    }
    // Ids are placed through an ordered map first, so that a sparse vocabulary (largest id far
    // beyond the entry count) is refused without allocating a slot per id.
    std::map<std::uint32_t, const std::string*> by_id;
    for (const auto& [text, id] : vocab) {
        const auto [it, inserted] = by_id.emplace(id, &text);
        if (!inserted && *it->second != text) return import_failure(fmt::format("Whisper tokenizer vocab id {} maps to both '{}' and '{}'", id, *it->second, text));
    }
    // The ordered map yields ids in ascending order, so the first id that differs from the running
    // count reveals a gap. Ids 0, 1, 3 stop at 3 with 2 expected, and the error names 2. After
    // this loop a token's position equals its id.
    std::uint32_t expected = 0;
    for (const auto& [id, text] : by_id) {
        if (id != expected) return import_failure(fmt::format("Whisper tokenizer vocab id {} is missing", expected));
        ++expected;
    }
    WhisperImportTokenizer out;
    out.tokens.reserve(by_id.size());
    for (const auto& [id, text] : by_id) out.tokens.push_back(*text);
    // `ids` and `kNames` are matched by index, so both need the same order, and the loop bound has
    // to follow their length.
    std::uint32_t* ids[] = {&out.sot_id, &out.eot_id, &out.transcribe_id, &out.no_timestamps_id};
    constexpr std::string_view kNames[] = {"<|startoftranscript|>", "<|endoftext|>", "<|transcribe|>", "<|notimestamps|>"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto it = vocab.find(std::string(kNames[i]));
        if (it == vocab.end()) return import_failure(fmt::format("Whisper {} missing required special token '{}'", "tokenizer import", kNames[i]));
        *ids[i] = it->second;
        // These four count as special even if no source file listed them.
        special_ids.insert(it->second);
    }
    // A special id outside the table would only be refused when the pack is loaded.
    for (std::uint32_t id : special_ids) {
        // Dense ids run from 0 to size - 1, so with 51,865 tokens id 51,864 passes and 51,865 is
        // refused.
        if (id >= out.tokens.size()) {
            return import_failure(fmt::format("Whisper tokenizer import special token id {} is out of range for vocab size {}", id, out.tokens.size()));
        }
    }
    // The set iterates in ascending order without duplicates, which gives `special_ids` its
    // documented order.
    out.special_ids.assign(special_ids.begin(), special_ids.end());
    out.merges = std::move(merges);
    return out;
}

ggml_runtime::PackMetadataMap build_whisper_pack_metadata(const pack_import::LocalSourceConverterRequest& request,
                                                          const WhisperConfigJson& config, const WhisperImportTokenizer& tokenizer,
                                                          std::string_view model_id) {
    using namespace ggml_runtime;
    PackMetadataMap m;
    put_pack_metadata_string(m, "vestral.model.id", model_id);
    put_pack_metadata_decimal(m, "whisper.encoder.block_count", config.encoder_layers);
    put_pack_metadata_decimal(m, "whisper.decoder.block_count", config.decoder_layers);
    put_pack_metadata_decimal(m, "whisper.encoder.context_length", config.max_source_positions);
    // d_model is written here and again as the decoder's embedding length, so a pack built by this
    // function has equal encoder and decoder widths.
    put_pack_metadata_decimal(m, "whisper.encoder.embedding_length", config.d_model);
    put_pack_metadata_decimal(m, "whisper.encoder.attention.head_count", config.encoder_attention_heads);
    put_pack_metadata_decimal(m, "whisper.decoder.embedding_length", config.d_model);
    // A configuration without a mel bin count gets 80. In the same way, a missing decoder head
    // count takes the encoder's, so 6 encoder heads give 6 decoder heads.
    put_pack_metadata_decimal(m, "whisper.encoder.mels_count", config.num_mel_bins.value_or(80));
    put_pack_metadata_decimal(m, "whisper.vocab_size", config.vocab_size);
    put_pack_metadata_decimal(m, "whisper.decoder.attention.head_count", config.decoder_attention_heads.value_or(config.encoder_attention_heads));
    put_pack_metadata_decimal(m, "whisper.decoder.context_length", config.max_target_positions);
    put_pack_metadata_string(m, "tokenizer.ggml.model", "gpt2");
    put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", tokenizer.tokens);
    put_pack_metadata_string_array(m, "tokenizer.ggml.merges", tokenizer.merges);
    put_pack_metadata_u32_array(m, "tokenizer.ggml.special_token_ids", tokenizer.special_ids);
    put_pack_metadata_u32(m, "tokenizer.ggml.sot_token_id", tokenizer.sot_id);
    put_pack_metadata_u32(m, "tokenizer.ggml.eot_token_id", tokenizer.eot_id);
    put_pack_metadata_u32(m, "tokenizer.ggml.transcribe_token_id", tokenizer.transcribe_id);
    put_pack_metadata_u32(m, "tokenizer.ggml.no_timestamps_token_id", tokenizer.no_timestamps_id);
    pack_import::put_provenance_metadata(m, request);
    return m;
}

}  // namespace vestral::models::whisper
