#pragma once
// The request context line: which feature asked for which model on which execution target.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::desktop_log {

std::string format_request_context_line(std::string_view feature, std::string_view model,
                                        std::string_view execution_target, std::optional<uint64_t> size_bytes,
                                        std::optional<std::string_view> extension);

}  // namespace vestral::desktop_log
