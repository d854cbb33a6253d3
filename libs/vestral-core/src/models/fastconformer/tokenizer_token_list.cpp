/*
 * Lays out the tokens of a checkpoint's tokenizer.json by id, in a list of exactly n entries. Ids
 * at or above n are skipped, and an id below n without a token is an error.
 */
#include "models/fastconformer/tokenizer_token_list.h"

#include <fmt/format.h>

#include "common/file_io.h"
#include "pack_import/checkpoint_files.h"

namespace vestral::fastconformer {

std::expected<std::vector<std::string>, pack_import::LocalSourceImportError> load_tokenizer_json_for_import(
    const std::filesystem::path& folder, std::uint64_t n, std::string_view label) {
    using pack_import::LocalSourceImportError;
    auto tokenizer = pack_import::read_checkpoint_json(folder / "tokenizer.json", pack_import::parse_tokenizer_json_with_added_tokens);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    // The slot count comes from the model's configuration, not from this file.
    std::vector<std::string> slots(static_cast<std::size_t>(n));
    // Tracked apart from the slots, because an empty string in a slot could also be a token's real
    // text.
    std::vector<bool> filled(slots.size(), false);
    for (const auto& [token, id] : tokenizer->model.vocab) {
        if (id < n) {
            slots[static_cast<std::size_t>(id)] = token;
            filled[static_cast<std::size_t>(id)] = true;
        }
    }
    // Runs after the vocabulary, so an added token replaces a vocabulary entry with the same id.
    for (const auto& added : tokenizer->added_tokens) {
        if (added.id < n) {
            slots[static_cast<std::size_t>(added.id)] = added.content;
            filled[static_cast<std::size_t>(added.id)] = true;
        }
    }
    // Reports the lowest gap: with n = 3 and ids 0 and 2 present, it names id 1.
    for (std::size_t id = 0; id < filled.size(); ++id) {
        if (!filled[id]) return std::unexpected(LocalSourceImportError::text(fmt::format("{} tokenizer is missing token for id {}", label, id)));
    }
    return slots;
}

}  // namespace vestral::fastconformer
