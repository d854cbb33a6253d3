#pragma once
// The front end's logging commands. Each returns nothing and never fails.
#include <string_view>

#include "platform/memory_status.h"

namespace vestral::commands {

// "frontend: {text}": redacted, the first 240 characters, control characters as spaces, trimmed.
void desktop_log(std::string_view message);

// "ui_error: source=… message=… diagnostic=… ram_available_mib=…".
void log_ui_error(std::string_view source, std::string_view message, std::string_view diagnostic,
                  const platform::MemoryStatus& memory);

// A stage record of front-end identifiers (letters, digits, '-' and '_', at most 64 each).
void desktop_log_stage(std::string_view component, std::string_view stage);

void log_request_context(std::string_view feature, std::string_view model, std::string_view execution_target);

}  // namespace vestral::commands
