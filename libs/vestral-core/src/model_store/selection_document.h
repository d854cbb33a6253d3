#pragma once
// default-selection.json: the default model the kernel commits, with a checksum over its values.
// The application only reads and validates it; a damaged document is reported, never rewritten.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model_store/selection_error.h"
#include "pull/pull_spec.h"

namespace vestral::model_store {

enum class SelectionStatus : uint8_t { Installed, NotInstalled, Unset };

struct ExpectedPackIdentityV2 {
    std::string sha256;
    uint64_t size_bytes = 0;
    bool operator==(const ExpectedPackIdentityV2&) const = default;
};

struct ActiveModelSelectionV2 {
    uint32_t schema_version = 2;
    uint64_t selection_generation = 0;
    SelectionStatus status = SelectionStatus::Unset;
    std::optional<std::string> pull;
    std::optional<std::string> model_id;
    std::optional<std::string> quant;
    std::optional<std::string> architecture_id;
    std::optional<ExpectedPackIdentityV2> expected_pack;
    pull::QuantPreference quant_preference;
    std::string execution_intent;
    std::string checksum;
    bool operator==(const ActiveModelSelectionV2&) const = default;
};

inline constexpr std::string_view kSelectionFileName = "default-selection.json";

// SHA-256 (lower-case hex) of the compact JSON of all eleven keys in canonical order, with
// `checksum` itself written as "". Independent of layout and key order on disk.
std::string selection_checksum(const ActiveModelSelectionV2& selection);

// Not empty, not ".", no "..", first byte an ASCII letter or digit, then letters, digits, '-', '.', '_'.
bool is_safe_selection_name_component(std::string_view text);

// Corrupt with `path` (used for the text only) and the first failing check's message.
std::expected<void, DefaultSelectionError> validate_active_selection(const ActiveModelSelectionV2& selection,
                                                                     const std::filesystem::path& path);

// The document as written: pretty JSON and a final newline.
std::string selection_document_text(const ActiveModelSelectionV2& selection);

// Parses a selection document; the error is the JSON reader's message.
std::expected<ActiveModelSelectionV2, std::string> parse_active_selection(std::string_view text);

// Nothing when <home>/default-selection.json does not exist. Takes no lock.
std::expected<std::optional<ActiveModelSelectionV2>, DefaultSelectionError> read_active_selection(
    const std::filesystem::path& home);

}  // namespace vestral::model_store
