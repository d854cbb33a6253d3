#pragma once
// The small text files of a checkpoint folder: vocabularies, tokenizer descriptions, BPE merges,
// feature statistics, the id-indexed token table and the output-name rule of converters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/file_io.h"
#include "json/record.h"
#include "pack_import/local_source_import_error.h"

namespace vestral::pack_import {

// The text files of a user's checkpoint (vocabularies, tokenizers, merges, statistics) are read
// whole: each stops at this size, some times the largest real ones.
inline constexpr std::uint64_t kCheckpointTextMaxBytes = 64ull << 20;

// Token tables sized by a token id from a user-chosen file stop at this many slots.
inline constexpr std::uint64_t kMaxTokenTableIds = 16'777'216;

struct TokenizerModelJson {
    std::map<std::string, std::uint64_t> vocab;
    static constexpr auto json_record = json::record("TokenizerModelJson", json::lenient, json::field("vocab", &TokenizerModelJson::vocab));
};

struct TokenizerAddedToken {
    std::uint64_t id = 0;
    std::string content;
    static constexpr auto json_record = json::record("TokenizerAddedToken", json::lenient, json::field("id", &TokenizerAddedToken::id),
                                                     json::field("content", &TokenizerAddedToken::content));
};

struct TokenizerJsonAddedToken {
    std::uint32_t id = 0;
    std::string content;
    static constexpr auto json_record = json::record("TokenizerJsonAddedToken", json::lenient,
                                                     json::field("id", &TokenizerJsonAddedToken::id),
                                                     json::field("content", &TokenizerJsonAddedToken::content));
};

struct TokenizerJsonWithAddedTokens {
    TokenizerModelJson model;
    std::vector<TokenizerAddedToken> added_tokens;
    static constexpr auto json_record = json::record("TokenizerJson", json::lenient, json::field("model", &TokenizerJsonWithAddedTokens::model),
                                                     json::field("added_tokens", &TokenizerJsonWithAddedTokens::added_tokens, json::defaulted()));
};

struct TokenizerJsonModelOnly {
    TokenizerModelJson model;
    static constexpr auto json_record = json::record("TokenizerJson", json::lenient, json::field("model", &TokenizerJsonModelOnly::model));
};

struct CmvnStats {
    std::vector<float> neg_mean;
    std::vector<float> inv_stddev;
};

// A JSON file of the checkpoint, no larger than `max_bytes`, parsed by `parse`; a failure names the
// file. Tokenizer documents of large vocabularies run to tens of megabytes.
template <class Parse>
auto read_checkpoint_json(const std::filesystem::path& path, Parse parse, std::uint64_t max_bytes = kCheckpointTextMaxBytes)
    -> std::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type, LocalSourceImportError> {
    auto bytes = read_file(path, max_bytes);
    if (!bytes) return std::unexpected(LocalSourceImportError::io(path, bytes.error()));
    auto parsed = parse(*bytes);
    if (!parsed) return std::unexpected(LocalSourceImportError::json(path, parsed.error()));
    return std::move(*parsed);
}

// The same for a JSON record type.
template <class T>
std::expected<T, LocalSourceImportError> read_checkpoint_json(const std::filesystem::path& path, std::uint64_t max_bytes = kCheckpointTextMaxBytes) {
    return read_checkpoint_json(path, [](std::string_view text) { return json::from_text<T>(text); }, max_bytes);
}

std::expected<std::vector<std::string>, LocalSourceImportError> read_merges_txt(const std::filesystem::path& folder, std::string_view label);
// The lines of a text, each trimmed; empty lines and lines starting with '#' are skipped.
std::vector<std::string> collect_meaningful_lines(std::string_view text);
std::expected<std::map<std::string, std::uint64_t>, LocalSourceImportError> read_vocab_json(const std::filesystem::path& folder);
std::expected<std::map<std::string, std::uint32_t>, LocalSourceImportError> read_source_json_file(const std::filesystem::path& folder,
                                                                                                std::string_view file_name);
std::expected<CmvnStats, LocalSourceImportError> parse_cmvn_txt(const std::filesystem::path& path, std::string_view label);
json::Result<TokenizerJsonWithAddedTokens> parse_tokenizer_json_with_added_tokens(std::string_view text);
json::Result<TokenizerJsonModelOnly> parse_tokenizer_json_model(std::string_view text);
std::string format_import_source_name(std::string_view name, std::optional<std::string_view> revision);

// vocab.json plus tokenizer_config.json's added_tokens_decoder as one table indexed by id; empty
// slots become "<unused_{id}>". No two vocab.json tokens share an id (an added token may take a
// vocab.json id), and ids stay below 16 per token given, or 2^20 for a small table.
std::expected<std::vector<std::string>, LocalSourceImportError> read_tokenizer_config_json(const std::filesystem::path& folder,
                                                                                         std::string_view label);
std::expected<void, LocalSourceImportError> check_pack_output_extension(const std::filesystem::path& output);
bool is_granite_import_tensor(std::string_view name);

}  // namespace vestral::pack_import
