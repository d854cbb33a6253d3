#pragma once
// Reading a pack's tokenizer keys; every failure is a finished message naming the tokenizer's
// family label and the key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_metadata.h"

namespace vestral::ggml_runtime {

std::expected<std::optional<std::uint32_t>, std::string> gguf_tokenizer_u32(const GgufMetadata& m, std::string_view key, std::string_view label);
std::expected<std::uint32_t, std::string> gguf_tokenizer_required_u32(const GgufMetadata& m, std::string_view key, std::string_view label);
std::expected<std::string, std::string> gguf_tokenizer_nonempty_string(const GgufMetadata& m, std::string_view key, std::string_view label);
std::expected<const std::vector<std::uint32_t>*, std::string> gguf_tokenizer_u32_array(const GgufMetadata& m, std::string_view key,
                                                                                     std::string_view label);
std::expected<const std::vector<std::string>*, std::string> gguf_tokenizer_string_array(const GgufMetadata& m, std::string_view key,
                                                                                      std::string_view label);
// As above, and an empty list is refused: "{label} GGUF tokenizer key '{key}' cannot be empty".
std::expected<const std::vector<std::string>*, std::string> gguf_tokenizer_nonempty_string_array(const GgufMetadata& m,
                                                                                               std::string_view key,
                                                                                               std::string_view label);

}  // namespace vestral::ggml_runtime
