#pragma once
// The written pack's tokenizer loaded as a request loads it: the prompt of one speech row must
// encode, and decode back to its own text without the marks.
#include <optional>
#include <string>

#include "packs/runtime_source.h"

namespace vestral::models::firered_llm {

std::optional<std::string> check_firered_llm_written_tokenizer(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::firered_llm
