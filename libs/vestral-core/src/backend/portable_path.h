#pragma once
// Values from records on disk that get joined below a trusted folder (model ids, quant names,
// file names, pack payload paths) must be portable relative paths: '/' separators only, no way
// out of the folder, and only component names every supported file system stores unchanged.
#include <expected>
#include <string>
#include <string_view>

namespace vestral::backend {

// Nothing when `value` passes; otherwise one sentence that begins with `label`.
// Reads nothing from the file system.
std::expected<void, std::string> validate_safe_relative_path(std::string_view label, std::string_view value);

}  // namespace vestral::backend
