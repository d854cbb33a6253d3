#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vestral::kernel {

// %XX escapes decoded; a broken escape or a decoded NUL gives nothing.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vestral::kernel
