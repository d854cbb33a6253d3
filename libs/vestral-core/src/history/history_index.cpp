#include "history/history_index.h"

#include <algorithm>

namespace vestral::history {

// The trigram tokenizer stops at a NUL, so one would hide the rest of the transcript from
// search; a search never holds a NUL, so indexing it as a space loses no match.
std::string search_text(std::string_view model, std::string_view source_name, std::string_view text) {
    std::string out;
    out.reserve(model.size() + source_name.size() + text.size() + 2);
    out.append(model).append(" ").append(source_name).append(" ").append(text);
    std::ranges::replace(out, '\0', ' ');
    return out;
}

}  // namespace vestral::history
