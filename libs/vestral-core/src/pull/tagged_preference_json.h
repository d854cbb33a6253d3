#pragma once
// JSON form shared by the preference records: an object tagged by "mode" whose other keys carry
// the variant's data ({"mode":"pinned","quant":"q8_0"}), or the array form [mode] or [mode, data].
// Keys other than the tag are held back until the object ends, so the tag may come last.
#include <optional>
#include <span>
#include <string_view>

#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"

namespace vestral::pull {

struct TaggedVariant {
    std::string_view tag;
    std::string_view data_key;      // empty when the variant carries nothing
    std::string_view variant_name;  // in error texts of the array form
};

struct TaggedForm {
    std::string_view name;  // record name in error texts
    std::span<const TaggedVariant> variants;
};

struct TaggedRead {
    std::size_t variant = 0;
    std::optional<json::Value> data;  // present exactly when the variant has a data key
};

json::Result<TaggedRead> read_tagged(const TaggedForm& form, const json::Value& v);
// Errors found after the object closed get the reader's position.
json::Result<TaggedRead> read_tagged(const TaggedForm& form, json::Reader& r);

}  // namespace vestral::pull
