#pragma once
// The built-in model series: family names a user may type instead of a model id, the member
// sizes of each family and the size a bare family name means.
#include <span>
#include <string_view>

namespace vestral::pull {

struct ModelSeries {
    std::string_view family;
    std::span<const std::string_view> aliases;
    std::span<const std::string_view> member_sizes;
    std::string_view default_size;
};

// In byte order of the family names.
std::span<const ModelSeries> model_series();

// The first series whose aliases hold `name` exactly (callers pass trimmed names).
const ModelSeries* find_series_by_alias(std::string_view name);

// Equal ignoring ASCII letter case, or both (trimmed) aliases of one series.
bool same_model_name(std::string_view a, std::string_view b);

}  // namespace vestral::pull
