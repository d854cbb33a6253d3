#pragma once
// The command table: one row per command, looked up by exact name.
#include <span>
#include <string_view>

#include "dispatch/command.h"

namespace vestral::dispatch {

std::span<const CommandRow> command_rows();

// The row of exactly this name (byte for byte), or null. Allocates nothing.
const CommandRow* find_command(std::string_view name);

}  // namespace vestral::dispatch
