#pragma once
// What the full-text row of an entry holds: every write of an entry and the repair of older
// files index the same text.
#include <string>
#include <string_view>

namespace vestral::history {

// The model, the source name and the text, one space apart. The old forms U+1C80 to U+1C88 of
// eight Cyrillic letters, which the index cannot fold, are held as the letters they fold to.
std::string search_text(std::string_view model, std::string_view source_name, std::string_view text);

}  // namespace vestral::history
