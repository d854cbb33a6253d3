#pragma once
// Memory-quote failures of tokenizers and tensors: "{owner}: {message}", also noted as the
// running job's failure of the "model_runtime_memory" stage.
#include <string>
#include <string_view>

namespace vestral::decoding {

struct RuntimeMemoryQuoteError {
    std::string message;
    const std::string& to_string() const { return message; }
};

RuntimeMemoryQuoteError runtime_memory_quote_error(std::string_view owner_label, std::string_view message);

}  // namespace vestral::decoding
