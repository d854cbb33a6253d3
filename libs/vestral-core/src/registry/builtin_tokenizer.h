#pragma once
// The tokenizer a builtin architecture declares, built from its pack.
#include <expected>
#include <string_view>
#include <variant>

#include "models/whisper/tokenizer.h"
#include "registry/inventory_errors.h"
#include "registry/verified_pack.h"

namespace vestral::registry {

using BuiltinTokenizer = std::variant<models::whisper::WhisperTokenizer>;

std::expected<BuiltinTokenizer, BuiltinTokenizerError> builtin_tokenizer_for_architecture(std::string_view architecture,
                                                                                          const LoadedPack& pack);

}  // namespace vestral::registry
