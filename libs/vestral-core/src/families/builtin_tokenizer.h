/*
 * Gives the tokenizers of the builtin architectures one return type, a variant with an alternative
 * for each tokenizer class.
 */
#pragma once
// The tokenizer a builtin architecture declares, built from its pack.
#include <expected>
#include <string_view>
#include <variant>

#include "models/qwen/tokenizer.h"
#include "models/whisper/tokenizer/tokenizer.h"
#include "registry/inventory_errors.h"
#include "registry/verified_pack.h"

namespace vestral::families {

using BuiltinTokenizer = std::variant<models::whisper::WhisperTokenizer, models::qwen::Qwen3AsrTokenizer>;

// The architecture id alone decides which alternative comes back; the pack only supplies the
// metadata it is built from.
std::expected<BuiltinTokenizer, registry::BuiltinTokenizerError> builtin_tokenizer_for_architecture(std::string_view architecture,
                                                                                                    const registry::LoadedPack& pack);

}  // namespace vestral::families
