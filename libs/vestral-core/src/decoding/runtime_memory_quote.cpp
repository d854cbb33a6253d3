#include "decoding/runtime_memory_quote.h"

#include <fmt/format.h>

#include "ggml_runtime/stage_failure.h"

namespace vestral::decoding {

RuntimeMemoryQuoteError runtime_memory_quote_error(std::string_view owner_label, std::string_view message) {
    std::string text = fmt::format("{}: {}", owner_label, message);
    ggml_runtime::note_stage_failure(text, "model_runtime_memory");
    return {std::move(text)};
}

}  // namespace vestral::decoding
