/*
 * Reads the text files beside a model checkpoint and turns them into checked tables for the
 * import: merges, vocabulary, normalisation statistics and tokenizer JSON. Problems come back as
 * error values that mostly name the label or path concerned, so a caller can pass them straight
 * on. Sizes, ids and counts are checked before they are used to allocate, index or divide. The
 * closing helpers settle names: the source's display name, the output's extension and which
 * tensors to import.
 */
#include "pack_import/checkpoint_files.h"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "audio_frontend/mel_filterbank.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_error.h"
#include "common/utf8_lossy.h"
#include "pack_import/import_text_readers.h"
#include "packs/gguf_metadata.h"

namespace vestral::pack_import {
namespace {


// True when stat succeeds, following symlinks. Any failure of stat, not only a missing file, makes
// the optional files count as absent.
bool metadata_readable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

struct AddedTokenEntry {
    std::string content;
    static constexpr auto json_record = json::record("Gpt2BpeAddedTokenEntry", json::lenient, json::field("content", &AddedTokenEntry::content));
};

// The map's keys are token ids written as decimal text; read_tokenizer_config_json parses them.
struct TokenizerConfigJson {
    std::map<std::string, AddedTokenEntry> added_tokens_decoder;
    static constexpr auto json_record = json::record("Gpt2BpeTokenizerConfigJson", json::lenient,
                                                     json::field("added_tokens_decoder", &TokenizerConfigJson::added_tokens_decoder, json::defaulted()));
};

// For ids at or over the fixed kMaxTokenTableIds, whatever the number of tokens; sparse_ids_error
// covers the bound that grows with the token count.
std::unexpected<LocalSourceImportError> token_limit_error(std::string_view label, std::uint64_t id, const std::filesystem::path& path) {
    return import_refusal(fmt::format("{} token id {} in '{}' exceeds the limit of {} token ids", label, id, utf8_lossy_path(path), kMaxTokenTableIds));
}

std::unexpected<LocalSourceImportError> sparse_ids_error(std::string_view label, std::uint64_t id, std::uint64_t bound, std::size_t tokens,
                                                         const std::filesystem::path& path) {
    return import_refusal(
        fmt::format("{} token id {} in '{}' is beyond the {} ids a table of {} tokens may span", label, id, utf8_lossy_path(path), bound, tokens));
}

}  // namespace

std::expected<std::vector<std::string>, LocalSourceImportError> read_merges_txt(const std::filesystem::path& folder, std::string_view label) {
    const auto path = folder / "merges.txt";
    // A missing merges.txt is no error and gives an empty list; a file that exists but cannot be
    // read is one.
    if (!metadata_readable(path)) return std::vector<std::string>{};
    auto bytes = read_file(path, kCheckpointTextMaxBytes);
    if (!bytes) return std::unexpected(LocalSourceImportError::io(path, bytes.error()));
    if (auto e = utf8_error_description(*bytes)) return import_refusal(fmt::format("{} merges.txt is not valid UTF-8 ({}): {}", label, utf8_lossy_path(path), *e));
    return collect_meaningful_lines(*bytes);
}

std::vector<std::string> collect_meaningful_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // On a last line without a newline nl is npos, so substr takes all that remains and the
        // next statement empties text, which ends the loop.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line = trim_unicode_whitespace(line);
        if (line.empty() || line.front() == '#') continue;
        lines.emplace_back(line);
    }
    return lines;
}

// Ids are read as 64-bit values, so read_tokenizer_config_json can compare large ones with its
// limits before narrowing them.
std::expected<std::map<std::string, std::uint64_t>, LocalSourceImportError> read_vocab_json(const std::filesystem::path& folder) {
    return read_checkpoint_json<std::map<std::string, std::uint64_t>>(folder / "vocab.json");
}

std::expected<std::map<std::string, std::uint32_t>, LocalSourceImportError> read_source_json_file(const std::filesystem::path& folder,
                                                                                                std::string_view file_name) {
    return read_checkpoint_json<std::map<std::string, std::uint32_t>>(folder / std::string(file_name));
}

// Expects two rows between the brackets: per-dimension sums followed by the frame count, then
// per-dimension sums of squares with a last entry that goes unused. Each dimension yields the
// negated mean and the inverse standard deviation.
std::expected<CmvnStats, LocalSourceImportError> parse_cmvn_txt(const std::filesystem::path& path, std::string_view label) {
    auto text = read_text_file(path, kCheckpointTextMaxBytes);
    if (!text) return import_refusal(fmt::format("{} import cannot read '{}': {}", label, utf8_lossy_path(path), text.error().to_string()));
    const auto open = text->find('[');
    if (open == std::string::npos) return import_refusal(fmt::format("{} cmvn.txt has no '[' matrix opener", label));
    const auto close = text->rfind(']');
    if (close == std::string::npos) return import_refusal(fmt::format("{} cmvn.txt has no ']' matrix closer", label));
    // Must precede the slice below, whose unsigned length would wrap if the closer came first.
    if (close < open) return import_refusal(fmt::format("{} cmvn.txt has ']' before '['", label));
    auto rows = read_cmvn_rows(std::string_view(text->data() + open + 1, close - open - 1), label);
    if (!rows) return import_refusal(std::move(rows.error()));
    if (rows->size() != 2) return import_refusal(fmt::format("{} cmvn.txt must contain exactly 2 stat rows, found {}", label, rows->size()));
    const auto& sums = (*rows)[0];
    const auto& squares = (*rows)[1];
    // At least two entries are needed, one dimension and the count, so dims below is never zero.
    if (sums.size() < 2 || sums.size() != squares.size()) {
        return import_refusal(fmt::format("{} cmvn.txt row lengths are inconsistent ({} vs {})", label, sums.size(), squares.size()));
    }
    const double count = sums.back();
    // Written as a negation so that a NaN count is refused as well.
    if (!(count >= 1)) return import_refusal(fmt::format("{} cmvn.txt frame count {} must be >= 1", label, count));
    const std::size_t dims = sums.size() - 1;
    // The statistics are one per mel band, and the import builds a filterbank row for each.
    if (dims > audio_frontend::kMaxMelBands) {
        return import_refusal(
            fmt::format("{} cmvn.txt has {} dimensions, more than the {} mel bands a front end may have", label, dims, audio_frontend::kMaxMelBands));
    }
    CmvnStats out;
    for (std::size_t i = 0; i < dims; ++i) {
        // With sums {20, 10} and squares {50, 0} the count is 10, the mean 2 and the variance
        // 50/10 - 4 = 1, which stores -2 and 1.
        const double mean = sums[i] / count;
        double variance = squares[i] / count - mean * mean;
        // Rounding can push a constant dimension's variance to zero or slightly below. The floor
        // keeps the root real and caps the inverse deviation near 1e10; the negated test sends NaN
        // to the floor too.
        if (!(variance >= 1e-20)) variance = 1e-20;
        const float neg_mean = -static_cast<float>(mean);
        const float inv_stddev = static_cast<float>(1.0 / std::sqrt(variance));
        // An infinite or vanishing statistic would normalize every frame to infinities or zeros.
        if (!std::isfinite(neg_mean) || !(inv_stddev > 0)) {
            return import_refusal(fmt::format("{} cmvn.txt dimension {} has mean {} and variance {}, beyond f32 statistics", label, i, mean, variance));
        }
        out.neg_mean.push_back(neg_mean);
        out.inv_stddev.push_back(inv_stddev);
    }
    return out;
}

json::Result<TokenizerJsonWithAddedTokens> parse_tokenizer_json_with_added_tokens(std::string_view text) {
    return json::from_text<TokenizerJsonWithAddedTokens>(text);
}

json::Result<TokenizerJsonModelOnly> parse_tokenizer_json_model(std::string_view text) { return json::from_text<TokenizerJsonModelOnly>(text); }

// " org/model " with revision "main" becomes "org/model:main"; a missing or blank revision leaves
// the trimmed name alone.
std::string format_import_source_name(std::string_view name, std::optional<std::string_view> revision) {
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (revision && !trim_unicode_whitespace(*revision).empty()) return fmt::format("{}:{}", trimmed, trim_unicode_whitespace(*revision));
    return std::string(trimmed);
}

// Builds the table from id to token: vocab.json first, then the added tokens of
// tokenizer_config.json on top, then placeholders for ids nobody claimed. Every id is checked
// against both limits before the table is allocated.
std::expected<std::vector<std::string>, LocalSourceImportError> read_tokenizer_config_json(const std::filesystem::path& folder,
                                                                                         std::string_view label) {
    auto vocab = read_vocab_json(folder);
    if (!vocab) return std::unexpected(vocab.error());
    if (vocab->empty()) return import_refusal(fmt::format("{} vocab.json cannot be empty", label));
    const auto vocab_path = folder / "vocab.json";
    std::uint64_t max_id = 0;
    for (const auto& [token, id] : *vocab) max_id = std::max(max_id, id);
    if (max_id >= kMaxTokenTableIds) return token_limit_error(label, max_id, vocab_path);
    std::vector<std::pair<std::uint64_t, std::string>> added;
    const auto config_path = folder / "tokenizer_config.json";
    // The config is optional; without it the vocabulary alone fills the table.
    if (metadata_readable(config_path)) {
        auto config = read_checkpoint_json<TokenizerConfigJson>(config_path);
        if (!config) return std::unexpected(config.error());
        for (auto& [key, entry] : config->added_tokens_decoder) {
            auto id = ggml_runtime::parse_decimal_u64(key);
            if (!id) return import_refusal(fmt::format("invalid {} added token id '{}' in {}: {}", label, key, utf8_lossy_path(config_path), id.error()));
            if (*id >= kMaxTokenTableIds) return token_limit_error(label, *id, config_path);
            added.emplace_back(*id, std::move(entry.content));
        }
    }
    // A slot per id: ids far beyond the tokens given would fill memory with placeholders.
    const std::size_t tokens = vocab->size() + added.size();
    // Small vocabularies may span 1,048,576 ids, larger ones 16 per token: 100 tokens get the
    // former, 100,000 tokens get 1,600,000.
    const std::uint64_t bound = std::max<std::uint64_t>(16 * tokens, std::uint64_t{1} << 20);
    if (max_id >= bound) return sparse_ids_error(label, max_id, bound, tokens, vocab_path);
    for (const auto& [id, content] : added) {
        if (id >= bound) return sparse_ids_error(label, id, bound, tokens, config_path);
    }
    std::vector<std::string> table(static_cast<std::size_t>(max_id) + 1);
    // Tracks claimed slots apart from their text, so a slot claimed by an empty token still counts
    // as a duplicate.
    std::vector<bool> taken(table.size());
    for (const auto& [token, id] : *vocab) {
        if (taken[id]) return import_refusal(fmt::format("{} vocab.json gives id {} to both '{}' and '{}'", label, id, table[id], token));
        table[id] = token;
        taken[id] = true;
    }
    // Added tokens replace a vocabulary entry of the same id without an error, and may lie past
    // its highest id, in which case the table grows.
    for (auto& [id, content] : added) {
        if (id >= table.size()) table.resize(static_cast<std::size_t>(id) + 1);
        table[static_cast<std::size_t>(id)] = std::move(content);
    }
    // Ids 0, 1 and 3 leave slot 2 empty, which becomes "<unused_2>". A token whose own text is
    // empty is replaced too.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].empty()) table[i] = fmt::format("<unused_{}>", i);
    }
    return table;
}

std::expected<void, LocalSourceImportError> check_pack_output_extension(const std::filesystem::path& output) {
    const std::string name = output.filename().native();
    const auto dot = name.rfind('.');
    // Only the last dot counts and case is ignored: "model.VSTR" passes, "model.vstr.tmp" does
    // not. A name that is just ".vstr" is refused because its dot is at position 0.
    const bool ok = dot != std::string::npos && dot != 0 && equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), "vstr");
    if (!ok) return import_refusal(fmt::format("local-source converter output '{}' must end with .vstr (Vestral native runtime pack)", utf8_lossy_path(output)));
    return {};
}

bool is_granite_import_tensor(std::string_view name) {
    // Must come before the prefix tests, which would accept such a counter under "encoder.".
    if (name.size() >= 20 && name.ends_with(".num_batches_tracked")) return false;
    if (name == "lm_head.weight") return true;
    return name.starts_with("encoder.") || name.starts_with("projector.") || name.starts_with("language_model.");
}

}  // namespace vestral::pack_import
