/*
 * Builds the error texts of command_arg, which passes the missing-key or bytes-payload text as the
 * reason that invalid_args_text wraps.
 */
#include "json/record.h"

#include <fmt/format.h>

namespace vestral::json {

// Takes the key before the command, unlike the two below; swapped arguments would still compile.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

// Used when `args` is null, before the key is looked up, so an optional argument fails too.
std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

}  // namespace vestral::json
