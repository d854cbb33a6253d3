#pragma once
// The model series a user may name with one word ("whisper", "qwen3"): their aliases, member
// sizes and the size a bare series name means. Read once per process from a TOML document that
// the engine and the catalog publishing tooling share.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::catalog_series {

struct CatalogSeriesEntry {
    std::string family;
    std::vector<std::string> aliases;
    std::vector<std::string> member_sizes;
    std::string default_size;
};

// The built-in document (CR LF line ends).
std::string_view catalog_series_document();

// The table of a taxonomy document in ascending byte order of the family, or the reason it is refused.
std::expected<std::vector<CatalogSeriesEntry>, std::string> build_catalog_series_table(std::string_view document);

// The built-in table, built on first use; a refused built-in document ends the process.
std::span<const CatalogSeriesEntry> catalog_series_table();

// The first series with an alias equal to the name (case-sensitive, untrimmed: callers trim).
const CatalogSeriesEntry* find_catalog_series(std::string_view name);

// Equal ignoring ASCII case, or both trimmed names find the same series.
bool same_catalog_series(std::string_view a, std::string_view b);

}  // namespace vestral::catalog_series
