#pragma once
// The written pack's tokenizer loaded as a request loads it.
#include <optional>
#include <string>

#include "packs/runtime_source.h"

namespace vestral::models::funasr_nano {

std::optional<std::string> check_funasr_nano_written_tokenizer(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::funasr_nano
