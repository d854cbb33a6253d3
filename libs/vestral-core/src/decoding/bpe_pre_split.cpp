/*
 * Cuts a segment into consecutive pieces without copying: the characters are decoded and classed
 * once, then the text is walked from piece to piece, each starting where the last one ended. Where
 * a piece ends is decided by a fixed list of rules in which the first match wins. The results are
 * views, so the caller's text must outlive them.
 */
#include "decoding/bpe_pre_split.h"

#include <array>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

namespace {

enum class Class : unsigned char { Letter, Number, Whitespace, Other };

Class classify(char32_t c) {
    if (is_unicode_letter(c)) return Class::Letter;
    if (is_unicode_number(c)) return Class::Number;
    if (is_unicode_whitespace(c)) return Class::Whitespace;
    return Class::Other;
}

bool is_newline(char32_t c) { return c == '\r' || c == '\n'; }

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }

class Splitter {
public:
    explicit Splitter(std::string_view text) : text_(text), chars_(utf8_scalars(text)) {
        classes_.reserve(chars_.size());
        for (const auto& s : chars_) classes_.push_back(classify(s.value));
    }

    std::vector<std::string_view> run() {
        std::vector<std::string_view> pieces;
        for (std::size_t i = 0; i < chars_.size();) {
            const std::size_t end = piece_end(i);
            const std::size_t from = chars_[i].offset;
            // Piece ends are character indexes and slices need byte offsets; an end past the last
            // character maps to the text's full size.
            const std::size_t to = end < chars_.size() ? chars_[end].offset : text_.size();
            pieces.push_back(text_.substr(from, to - from));
            i = end;
        }
        return pieces;
    }

private:
    std::size_t count() const { return chars_.size(); }
    char32_t at(std::size_t i) const { return chars_[i].value; }
    // False past the end, which lets the rules look at i + 1 without a check of their own.
    bool is(std::size_t i, Class c) const { return i < count() && classes_[i] == c; }

    std::size_t run_of(std::size_t i, Class c) const {
        while (is(i, c)) ++i;
        return i;
    }
    std::size_t newline_run(std::size_t i) const {
        while (i < count() && is_newline(at(i))) ++i;
        return i;
    }

    // Length in characters of the contraction after the apostrophe at i, or 0.
    std::size_t contraction(std::size_t i) const {
        static constexpr std::array<std::u32string_view, 7> kSuffixes = {U"s", U"t", U"re", U"ve", U"m", U"ll", U"d"};
        for (auto suffix : kSuffixes) {
            // The suffix's last character sits at i + size, which must be a valid index: "'re" has
            // 3 characters and 0 + 2 fits, "'r" has 2 and does not.
            if (i + suffix.size() >= count()) continue;
            bool match = true;
            for (std::size_t k = 0; k < suffix.size() && match; ++k) match = ascii_lower(at(i + 1 + k)) == suffix[k];
            if (match) return suffix.size();
        }
        return 0;
    }

    // The order of the rules matters. The contraction comes first, or the apostrophe would take
    // the whole letter run after it: "'sand" is cut into "'s" and "and". Every rule returns more
    // than i, so the walk always advances.
    std::size_t piece_end(std::size_t i) const {
        const char32_t c = at(i);
        if (c == '\'') {
            if (std::size_t n = contraction(i)) return i + 1 + n;
        }
        if (is(i, Class::Letter)) return run_of(i, Class::Letter);
        if (is(i, Class::Number)) return i + 1;
        // One leading space or punctuation mark joins the letters after it, as in " hello" or
        // "(hello"; a newline does not.
        if (!is_newline(c) && is(i + 1, Class::Letter)) return run_of(i + 1, Class::Letter);
        if (c == ' ' && is(i + 1, Class::Other)) return newline_run(run_of(i + 1, Class::Other));
        if (is(i, Class::Other)) return newline_run(run_of(i, Class::Other));
        // Whitespace.
        const std::size_t run_end = run_of(i, Class::Whitespace);
        for (std::size_t k = run_end; k > i; --k) {
            // A whitespace run holding newlines is cut just after the last of them, and what
            // follows is looked at afresh.
            if (is_newline(at(k - 1))) return k;
        }
        if (run_end == count()) return run_end;
        // The run's last character is left for the next piece: three spaces before "a" give two
        // spaces, then " a". A lone one is taken whole.
        return run_end - 1 > i ? run_end - 1 : i + 1;
    }

    std::string_view text_;
    std::vector<ScalarAt> chars_;
    std::vector<Class> classes_;
};

}  // namespace

std::vector<std::string_view> bpe_pre_split(std::string_view segment) { return Splitter(segment).run(); }

}  // namespace vestral::decoding
