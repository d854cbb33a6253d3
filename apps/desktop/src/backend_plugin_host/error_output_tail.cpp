/*
 * Keeps the last line of a byte stream that arrives in arbitrary pieces, and checks the whole
 * stream as UTF-8 on the way. Each piece is checked before older lines are dropped, so a bad byte
 * in a discarded line still empties the result.
 */
#include "backend_plugin_host/error_output_tail.h"

#include "common/text.h"
#include "common/utf8_decode.h"

namespace vestral::backend_plugin_host {

void ErrorOutputTail::check(std::string_view bytes) {
    if (!valid_) return;
    std::string joined;
    if (!carry_.empty()) {
        joined = std::move(carry_) + std::string(bytes);
        carry_.clear();
        bytes = joined;
    }
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Unit unit = decode_utf8(bytes, at);
        if (unit.truncated) {
            // A character split between two reads is not an error yet; its first bytes wait here
            // for the rest.
            carry_ = bytes.substr(at);
            return;
        }
        if (!unit.well_formed) {
            valid_ = false;
            return;
        }
        at += unit.length;
    }
}

void ErrorOutputTail::append(std::string_view bytes) {
    if (bytes.empty()) return;
    check(bytes);
    // Only the new bytes, and the old last one, can hold a newline that now has a line after it.
    const std::size_t from = tail_.empty() ? 0 : tail_.size() - 1;
    tail_.append(bytes);
    // The final byte is left out of the search, so a closing newline stays: "a\n" then "b" leaves
    // "b", but "a\n" alone is kept.
    const std::size_t newline = std::string_view(tail_).substr(from, tail_.size() - 1 - from).rfind('\n');
    if (newline != std::string_view::npos) tail_.erase(0, from + newline + 1);
    tail_.resize(utf8_head(tail_, kMaxErrorLineBytes).size());
}

std::string ErrorOutputTail::finish() && {
    if (!valid_ || !carry_.empty()) return {};
    return std::move(tail_);
}

}  // namespace vestral::backend_plugin_host
