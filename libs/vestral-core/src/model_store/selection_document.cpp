/*
 * Reads, validates and serializes the committed default selection. Reading runs from file to JSON
 * mapping to validation, and text that fails to parse or validate is reported as Corrupt with its
 * path. For writing, the caller fills the record, sets its checksum last, validates it and only
 * then asks for the text. One field mapping serves the file and the checksum alike, so changing it
 * affects both.
 */
#include "model_store/selection_document.h"

#include <algorithm>
#include <array>

#include "backend/content_object.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "json/record.h"
#include "pull/quant_preference_json.h"

namespace vestral::model_store {

// The parameter serves only to pick the enum type. These spellings are stored in the file and
// hashed into the checksum, so renaming one breaks existing documents.
constexpr auto json_variants(SelectionStatus) {
    return std::array<json::Variant<SelectionStatus>, 3>{{{"installed", SelectionStatus::Installed},
                                                          {"not_installed", SelectionStatus::NotInstalled},
                                                          {"unset", SelectionStatus::Unset}}};
}

namespace {

// The mappings live here so the record header stays free of the JSON templates.
struct ExpectedPackJson : ExpectedPackIdentityV2 {
    static constexpr auto json_record =
        json::record("ExpectedPackIdentityV2", json::strict, json::field("sha256", &ExpectedPackIdentityV2::sha256),
                     json::field("size_bytes", &ExpectedPackIdentityV2::size_bytes));
};

}  // namespace
}  // namespace vestral::model_store

namespace vestral::json {

// An expected pack reads and writes through its mapping above.
template <>
struct Codec<model_store::ExpectedPackIdentityV2> {
    using Json = model_store::ExpectedPackJson;
    // The mapping struct is filled first and its base part assigned only on success, so a failed
    // read does not touch `out`.
    static Result<void> from_value(const Value& v, model_store::ExpectedPackIdentityV2& out) {
        Json j;
        if (auto r = Codec<Json>::from_value(v, j); !r) return r;
        out = std::move(j);
        return {};
    }
    static Result<void> from_text(Reader& r, model_store::ExpectedPackIdentityV2& out) {
        Json j;
        if (auto d = Codec<Json>::from_text(r, j); !d) return d;
        out = std::move(j);
        return {};
    }
    // The braces initialize the base part of the mapping struct, which has no data members of its
    // own; the selection is wrapped the same way below.
    static void write(Writer& w, const model_store::ExpectedPackIdentityV2& v) { Codec<Json>::write(w, Json{v}); }
};

}  // namespace vestral::json

namespace vestral::model_store {

namespace {

using S = ActiveModelSelectionV2;

struct SelectionJson : ActiveModelSelectionV2 {
    // The checksum hashes the text this mapping produces. Renaming or reordering a field therefore
    // changes the checksum of every stored selection, which would then be reported as corrupt.
    static constexpr auto json_record = json::record(
        "ActiveModelSelectionV2", json::strict, json::field("schema_version", &S::schema_version),
        json::field("selection_generation", &S::selection_generation), json::field("status", &S::status),
        json::field("pull", &S::pull), json::field("model_id", &S::model_id), json::field("quant", &S::quant),
        json::field("architecture_id", &S::architecture_id), json::field("expected_pack", &S::expected_pack),
        json::field("quant_preference", &S::quant_preference, json::with<pull::QuantPreferenceCodec>,
                    json::defaulted()),
        json::field("execution_intent", &S::execution_intent), json::field("checksum", &S::checksum));
};

// Plain ranges do not depend on the locale and are defined for negative char values, unlike
// std::isalnum.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every piece between colons, empty pieces included.
template <class F>
bool all_pieces(std::string_view text, F&& ok) {
    // "local:cpu" is tested as "local" and "cpu"; "a:" as "a" and an empty piece. For the last
    // piece colon is npos, and substr cuts the oversized length to the end of the text.
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        if (!ok(text.substr(start, colon - start))) return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

// Exactly one colon with a valid name on each side: "m:q4" passes, while "m", "m:" and "a:b:c" do
// not.
bool has_pull_reference_form(std::string_view text) {
    return std::count(text.begin(), text.end(), ':') == 1 && all_pieces(text, is_safe_selection_name_component);
}

bool present_non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The message of the first failing check, or nothing.
std::optional<std::string_view> first_problem(const S& s) {
    // Applies to every status, unset included, and comes before the checksum, so a bad intent is
    // the problem reported when both are wrong.
    if (s.execution_intent.empty() || s.execution_intent.find_first_of("/\\") != std::string::npos ||
        !all_pieces(s.execution_intent, is_safe_selection_name_component)) {
        return "execution_intent must be a non-empty logical value";
    }
    // Recomputed from the parsed record, not from the bytes of the file: a reindented document
    // still matches, a changed value does not.
    if (selection_checksum(s) != s.checksum) return "checksum mismatch";
    if (s.status == SelectionStatus::Unset) {
        // Presence counts here, not content, so even an empty string is refused. The quant
        // preference is left out of the test because clearing the default keeps it.
        if (s.pull || s.model_id || s.quant || s.architecture_id || s.expected_pack) {
            return "unset record contains a logical selection";
        }
        return std::nullopt;
    }
    const bool installed = s.status == SelectionStatus::Installed;
    // An installed selection needs model id, quant, pull and an expected pack with a well-formed
    // digest; a not-installed one needs only the model id. The model_id dereferences below and in
    // resolve_committed rely on this.
    const bool identified =
        installed ? present_non_empty(s.model_id) && present_non_empty(s.quant) && present_non_empty(s.pull) &&
                        s.expected_pack && backend::parse_sha256_hex_digest("sha256", s.expected_pack->sha256)
                  : present_non_empty(s.model_id);
    if (!identified) return "selected record is missing logical pack identity";
    // The architecture may be absent, but a present one must be a valid name, so an empty string
    // fails.
    if (s.architecture_id && !is_safe_selection_name_component(*s.architecture_id)) {
        return "architecture_id must be a non-empty logical value";
    }
    if (!is_safe_selection_name_component(*s.model_id)) return "model_id must not contain an absolute path";
    if (installed) {
        if (!is_safe_selection_name_component(*s.quant)) return "quant must not contain an absolute path";
        if (!has_pull_reference_form(*s.pull)) return "pull must not contain an absolute path";
        return std::nullopt;
    }
    // For a not-installed selection an empty quant or pull passes like an absent one.
    if (present_non_empty(s.quant) && !is_safe_selection_name_component(*s.quant)) {
        return "quant must not contain an absolute path";
    }
    // Here the pull may also be a bare model name: "m" and "m:q4" pass, "a:b:c" fails.
    if (present_non_empty(s.pull) && !is_safe_selection_name_component(*s.pull) && !has_pull_reference_form(*s.pull)) {
        return "pull must not contain an absolute path";
    }
    return std::nullopt;
}

}  // namespace

// The checksum field is emptied in a copy before hashing, so the result does not depend on the
// value already stored there. Any change to another mapped field afterwards calls for a new
// checksum.
std::string selection_checksum(const ActiveModelSelectionV2& selection) {
    SelectionJson copy{selection};
    copy.checksum.clear();
    return sha256_hex(json::to_text(copy, json::Style::Compact));
}

// Accepts names such as "model-3.1" or "q4_k" and refuses ".x", "a..b", "a/b" and "a:b". The empty
// test must stay first, because front() needs a character.
bool is_safe_selection_name_component(std::string_view text) {
    if (text.empty() || text == "." || text.find("..") != std::string_view::npos || !is_ascii_alnum(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// `path` only labels the error; nothing is read from it. The version is tested first, so a record
// of another version is reported as such and not as a checksum mismatch.
std::expected<void, DefaultSelectionError> validate_active_selection(const ActiveModelSelectionV2& selection,
                                                                     const std::filesystem::path& path) {
    auto corrupt = [&](std::string message) {
        return std::unexpected(DefaultSelectionError{DefaultSelectionError::Corrupt{path, std::move(message)}});
    };
    if (selection.schema_version != 2) return corrupt("unsupported schema_version " + std::to_string(selection.schema_version));
    if (auto problem = first_problem(selection)) return corrupt(std::string(*problem));
    return {};
}

// Writes the checksum as it stands in the record, neither computing nor checking it. The file is
// in the pretty style, while the checksum is taken over the compact one.
std::string selection_document_text(const ActiveModelSelectionV2& selection) {
    return json::to_text(SelectionJson{selection}, json::Style::Pretty) + "\n";
}

// Checks only that the text fits the mapping; the rules between fields are left to
// validate_active_selection.
std::expected<ActiveModelSelectionV2, std::string> parse_active_selection(std::string_view text) {
    auto parsed = json::from_text<SelectionJson>(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    return static_cast<ActiveModelSelectionV2>(std::move(*parsed));
}

std::expected<std::optional<ActiveModelSelectionV2>, DefaultSelectionError> read_active_selection(
    const std::filesystem::path& home) {
    const auto path = home / kSelectionFileName;
    auto text = read_file(path);
    if (!text) {
        // A missing file means that nothing was committed, which lets resolve_default_model go on
        // to the configuration. Other read errors stop it.
        if (text.error().is_not_found()) return std::nullopt;
        return std::unexpected(DefaultSelectionError::io(path, text.error()));
    }
    auto selection = parse_active_selection(*text);
    if (!selection) {
        return std::unexpected(DefaultSelectionError{DefaultSelectionError::Corrupt{path, "invalid JSON: " + selection.error()}});
    }
    // A selection leaves this function only after validation, so callers may rely on the fields
    // its status requires.
    if (auto valid = validate_active_selection(*selection, path); !valid) return std::unexpected(valid.error());
    return std::move(*selection);
}

}  // namespace vestral::model_store
