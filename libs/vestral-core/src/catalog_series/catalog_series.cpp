/*
 * Keeps the model series taxonomy as TOML text and answers which series a name belongs to. The
 * text is parsed into entries, checked, and stored once as a sorted table that the lookups share.
 * Lookups hand out pointers into that table, and comparing two names relies on those pointers
 * being the same for the same series.
 */
#include "catalog_series/catalog_series.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/assert.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::catalog_series {
namespace {

// This text goes through the same checks as any other document, so an edit that breaks a rule
// makes the first use of the table fail.
constexpr std::string_view kDocument =
    "# Code-owned model series taxonomy shared by core resolution and publish tooling.\r\n"
    "# Resolver aliases are accepted by pull/runtime paths. Catalog aliases are the\r\n"
    "# legacy projection currently emitted into signed catalog artifacts; changing\r\n"
    "# them requires regenerating and re-signing model-registry/catalog.json.\r\n"
    "\r\n"
    "[qwen]\r\n"
    "aliases = [\"qwen\", \"qwen-asr\", \"qwen3\", \"qwen3-asr\"]\r\n"
    "member_sizes = [\"0.6b\", \"1.7b\"]\r\n"
    "default_size = \"0.6b\"\r\n"
    "catalog_aliases = [\"qwen3\", \"qwen3-asr\"]\r\n"
    "catalog_pull_alias = \"qwen3\"\r\n"
    "\r\n"
    "[xasr-zipformer]\r\n"
    "aliases = [\"xasr\", \"x-asr\", \"xasr-zipformer\"]\r\n"
    "member_sizes = [\"0.16b\"]\r\n"
    "default_size = \"0.16b\"\r\n"
    "catalog_aliases = [\"xasr\", \"x-asr\"]\r\n"
    "catalog_pull_alias = \"xasr\"\r\n"
    "\r\n"
    "[whisper]\r\n"
    "aliases = [\"whisper\"]\r\n"
    "member_sizes = [\"tiny\", \"base\", \"small\", \"medium\", \"large\", \"turbo\", \"tiny.en\", \"base.en\", \"small.en\", "
    "\"medium.en\"]\r\n"
    "default_size = \"small\"\r\n"
    "\r\n"
    "[cohere]\r\n"
    "aliases = [\"cohere\", \"cohere-transcribe\"]\r\n"
    "member_sizes = [\"2b\"]\r\n"
    "default_size = \"2b\"\r\n"
    "catalog_aliases = [\"cohere-transcribe\", \"cohere\"]\r\n"
    "catalog_pull_alias = \"cohere-transcribe\"\r\n"
    "\r\n"
    "[moonshine]\r\n"
    "aliases = [\"moonshine\"]\r\n"
    "member_sizes = [\"tiny\"]\r\n"
    "default_size = \"tiny\"\r\n"
    "catalog_aliases = [\"moonshine\"]\r\n"
    "catalog_pull_alias = \"moonshine\"\r\n";

// A missing key and a value that is not an array give the same error. An empty array is accepted
// and yields an empty list.
std::expected<std::vector<std::string>, std::string> string_list(const toml::table& table, std::string_view family,
                                                                 std::string_view field) {
    const toml::array* array = table[field].as_array();
    if (!array) return std::unexpected(fmt::format("series '{}' needs the string list '{}'", family, field));
    std::vector<std::string> out;
    for (const auto& item : *array) {
        const auto* s = item.as_string();
        if (!s) return std::unexpected(fmt::format("series '{}' field '{}' holds a value that is not a string", family, field));
        out.push_back(s->get());
    }
    return out;
}

// Reads three keys and passes over others, such as catalog_aliases, without an error.
std::expected<CatalogSeriesEntry, std::string> read_entry(std::string_view family, const toml::node& node) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(fmt::format("'{}' is not a table", family));
    auto aliases = string_list(*table, family, "aliases");
    if (!aliases) return std::unexpected(aliases.error());
    auto sizes = string_list(*table, family, "member_sizes");
    if (!sizes) return std::unexpected(sizes.error());
    const auto* default_size = (*table)["default_size"].as_string();
    if (!default_size) return std::unexpected(fmt::format("series '{}' needs the string 'default_size'", family));
    return CatalogSeriesEntry{std::string(family), std::move(*aliases), std::move(*sizes), default_size->get()};
}

// Blank means nothing is left after trimming, so "  " counts as well as "". An empty list has no
// blank value.
bool any_blank(const std::vector<std::string>& values) {
    return std::any_of(values.begin(), values.end(), [](const std::string& v) { return trim_unicode_whitespace(v).empty(); });
}

}  // namespace

std::string_view catalog_series_document() { return kDocument; }

std::expected<std::vector<CatalogSeriesEntry>, std::string> build_catalog_series_table(std::string_view document) {
    // Used for syntax errors and wrongly shaped entries; the content rules further down report
    // without this prefix.
    const auto parse_failure = [](std::string_view reason) {
        return std::unexpected(fmt::format("catalog series taxonomy must parse: {}", reason));
    };
    toml::table root;
    // toml::parse reports bad syntax by throwing, which is turned into an error value here so that
    // callers deal with one kind of failure.
    try {
        root = toml::parse(document);
    } catch (const toml::parse_error& e) {
        return parse_failure(e.description());
    }
    // The map sorts by family, so the table order does not depend on the document: the built-in
    // one gives cohere, moonshine, qwen, whisper, xasr-zipformer.
    std::map<std::string, CatalogSeriesEntry> by_family;
    for (const auto& [key, node] : root) {
        auto entry = read_entry(key.str(), node);
        if (!entry) return parse_failure(entry.error());
        by_family.emplace(std::string(key.str()), std::move(*entry));
    }
    std::vector<CatalogSeriesEntry> table;
    for (auto& [family, entry] : by_family) {
        // Content checks start once each entry has been read, so a shape error anywhere is
        // reported before a content error. Among content errors the first family in sorted order
        // wins.
        if (trim_unicode_whitespace(family).empty()) return std::unexpected(std::string("catalog series family must not be empty"));
        if (any_blank(entry.aliases)) return std::unexpected(fmt::format("catalog series '{}' aliases must not contain empty values", family));
        if (any_blank(entry.member_sizes)) {
            return std::unexpected(fmt::format("catalog series '{}' member_sizes must not contain empty values", family));
        }
        // The comparison is exact: a default of "0.6B" would not match the member "0.6b". An empty
        // member list is refused here too, since no default can be in it.
        if (std::find(entry.member_sizes.begin(), entry.member_sizes.end(), entry.default_size) == entry.member_sizes.end()) {
            return std::unexpected(fmt::format("catalog series '{}' default_size must be a member size", family));
        }
        table.push_back(std::move(entry));
    }
    return table;
}

std::span<const CatalogSeriesEntry> catalog_series_table() {
    // The table is not changed after it is built, which keeps the returned span and the pointers
    // from find_catalog_series valid.
    static const std::vector<CatalogSeriesEntry> table = [] {
        auto built = build_catalog_series_table(kDocument);
        // This call throws, so the dereference below is reached only with a built table.
        if (!built) invariant_failed(built.error().c_str(), __FILE__, __LINE__);
        return std::move(*built);
    }();
    return table;
}

// Only aliases are compared, so a family name is found only if it is also listed as an alias. If
// two series shared an alias, the family that sorts first would win.
const CatalogSeriesEntry* find_catalog_series(std::string_view name) {
    for (const auto& entry : catalog_series_table()) {
        if (std::find(entry.aliases.begin(), entry.aliases.end(), name) != entry.aliases.end()) return &entry;
    }
    return nullptr;
}

bool same_catalog_series(std::string_view a, std::string_view b) {
    // Covers names outside the table, such as "Foo" and "foo". The alias lookup below is
    // case-sensitive, so "QWEN" and "qwen3" do not count as the same series.
    if (equals_ignore_ascii_case(a, b)) return true;
    const CatalogSeriesEntry* sa = find_catalog_series(trim_unicode_whitespace(a));
    // Without the null check two unknown names would compare equal, both being nullptr. For "
    // qwen3 " and "qwen-asr" both lookups return the qwen entry, so the result is true.
    return sa != nullptr && sa == find_catalog_series(trim_unicode_whitespace(b));
}

}  // namespace vestral::catalog_series
