#pragma once
// Zipformer token ids to transcript text: word-boundary marks become blanks where a blank belongs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestral::ggml_runtime {

struct XasrTokenTable {
    std::vector<std::string> pieces;  // never empty
    uint32_t blank_id = 0;            // below the piece count
};

struct XasrTokenTextState {
    std::string text;
    uint64_t pending_blanks = 0;
    std::optional<char32_t> previous;
};

bool xasr_no_space_between(char32_t previous, char32_t current);
// The error text on an id outside the table; the state is then unchanged.
std::optional<std::string> append_xasr_token_text(XasrTokenTextState& state, const XasrTokenTable& table,
                                                  uint32_t token_id);

}  // namespace vestral::ggml_runtime
