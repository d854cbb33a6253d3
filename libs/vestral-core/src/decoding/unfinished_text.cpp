/*
 * Strips each U+FFFD at the end of a prefix's text, where a character may still be unfinished;
 * earlier ones stay.
 */
#include "decoding/unfinished_text.h"

namespace vestral::decoding {

std::string_view shown_so_far(std::string_view prefix_text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (prefix_text.ends_with(kReplacement)) prefix_text.remove_suffix(kReplacement.size());
    return prefix_text;
}

}  // namespace vestral::decoding
