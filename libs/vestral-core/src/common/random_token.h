#pragma once
#include <array>
#include <expected>
#include <string>

#include "common/io_error.h"

namespace vestral {

// 32 random bytes from the operating system's generator.
std::expected<std::array<unsigned char, 32>, IoError> random_bytes_32();

// The same bytes as 64 lower-case hexadecimal characters (instance tokens, pairing tokens).
std::expected<std::string, IoError> random_token_hex();

}  // namespace vestral
