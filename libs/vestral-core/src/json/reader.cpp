/*
 * Reads JSON text with a cursor that moves forward, either building Values or only checking them,
 * and reports failures with line and column. parse(), check() and check_unique_keys() wrap a
 * Reader: they reject blank text, read one value and accept nothing but whitespace after it. Typed
 * decoders can drive the same Reader step by step, taking a key, its colon, the value and the
 * closing bracket in that order. These calls share one cursor and the depth, value and heap
 * budgets; count_elements() looks ahead on a copy.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>

#include "common/text.h"
#include "common/utf8_encode.h"

namespace vestral::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal exponent of the first significant digit of a number literal that overflowed or
// underflowed; positive means too large.
std::int64_t magnitude(std::string_view lit) {
    // Counts digits by position: for 0.001e-400 there is 1 integer digit, the first nonzero digit
    // is at index 3 and exp is -400, giving 1 - 1 - 3 - 400 = -403. For 1e400 the result is 400.
    std::int64_t int_digits = 0;
    std::int64_t first_nonzero = -1;
    std::int64_t seen = 0;
    std::int64_t exp = 0;
    bool in_fraction = false;
    for (std::size_t i = 0; i < lit.size(); ++i) {
        const char c = lit[i];
        if (c == '-') continue;
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (c == 'e' || c == 'E') {
            std::int64_t sign = 1;
            ++i;
            if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) {
                sign = lit[i] == '-' ? -1 : 1;
                ++i;
            }
            for (; i < lit.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (lit[i] - '0'), 1LL << 40);
            exp *= sign;
            break;
        }
        if (c != '0' && first_nonzero < 0) first_nonzero = seen;
        if (!in_fraction) ++int_digits;
        ++seen;
    }
    return int_digits - 1 - first_nonzero + exp;
}

}  // namespace

Error Reader::empty_text_error() { return {std::string(kEofValue), 1, 0}; }

namespace {

// Reads exactly one value and then requires the end of the text. With keep false the same grammar
// is checked, but the returned Value carries no string or container content. The limit, when
// given, is set before the first value is counted.
Result<Value> whole_text(std::string_view text, bool keep, std::optional<ValueLimit> limit = std::nullopt) {
    Reader r(text);
    if (limit) r.limit_values(limit->max_values);
    if (!r.peek_token()) return std::unexpected(Reader::empty_text_error());
    auto v = r.read_value(keep);
    if (!v) return v;
    if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
    return v;
}

}  // namespace

Result<Value> parse(std::string_view text) { return whole_text(text, true); }

Result<Value> parse(std::string_view text, ValueLimit limit) {
    // The first pass counts without keeping, so a text over the limit is refused before a tree is
    // built for it. The second pass needs no limit because it reads the same text.
    if (auto counted = whole_text(text, false, limit); !counted) return counted;
    return whole_text(text, true);
}

// Goes through read_value(), not ignore_value(), so escapes, UTF-8 and number ranges are checked
// as strictly as in parse().
Result<void> check(std::string_view text) {
    if (auto v = whole_text(text, false); !v) return std::unexpected(std::move(v.error()));
    return {};
}

namespace {

// The value that is next, read as the parser reads it and not kept, refusing a key repeated
// within any one object.
Result<void> read_unique_keys(Reader& r) {
    const auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error(std::string(kEofValue)));
    if (*peek == '{') {
        // One set per object, so the same key may occur at different levels: {"a":{"a":1}} passes,
        // while {"a":1,"a":2} fails.
        std::set<std::string> seen;
        // Placed as a record places a repeated field.
        return r.members([&](std::string) { return read_unique_keys(r); }, [&](const std::string& key) -> Result<void> {
            if (seen.insert(key).second) return {};
            return std::unexpected(Error{"duplicate JSON object key `" + key + "`"});
        });
    }
    if (*peek == '[') return r.elements([&] { return read_unique_keys(r); });
    if (auto v = r.read_value(false); !v) return std::unexpected(std::move(v.error()));
    return {};
}

}  // namespace

Result<void> check_unique_keys(std::string_view text) {
    Reader r(text);
    if (!r.peek_token()) return std::unexpected(Reader::empty_text_error());
    if (auto v = read_unique_keys(r); !v) return v;
    return r.end();
}

Reader::Position Reader::position_of(std::size_t i) const {
    const std::string_view before = text_.substr(0, i);
    const std::size_t nl = before.rfind('\n');
    const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return {1 + lines, i - start_of_line};
}

// Places the error after the bytes already consumed; for a byte that was just eaten, the column is
// that byte's own number on the line, counted from 1.
Error Reader::error(std::string message) const {
    const Position p = position_of(std::min(index_, text_.size()));
    return {std::move(message), p.line, p.column};
}

// For a byte that was looked at but not consumed: one more than the cursor gives its column
// counted from 1. In "[1 2]" the 2 at offset 3 is reported at column 4. At the end of the text the
// position is capped at its length.
Error Reader::peek_error(std::string message) const {
    const Position p = position_of(std::min(text_.size(), index_ + 1));
    return {std::move(message), p.line, p.column};
}

Error Reader::fix(Error e) const {
    if (e.has_position()) return e;
    return error(std::move(e.message));
}

// Skips whitespace and returns the next byte without consuming it. The result is a copy, so
// callers can still test it after eat() has moved on.
std::optional<unsigned char> Reader::peek_token() {
    while (!at_end()) {
        const unsigned char c = byte();
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++index_;
    }
    return std::nullopt;
}

Result<void> Reader::enter() {
    // Counting down before the test means a remaining depth of 3 allows two more levels and
    // refuses the third.
    if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    return {};
}

// Draws one from the value limit. read_value() calls it for each value and once more for each
// object key, so {"a":1} costs 3 and [1,2] also costs 3.
Result<void> Reader::count_value() {
    if (values_left_ == 0) return std::unexpected(peek_error(std::string(kTooManyValuesText)));
    --values_left_;
    return {};
}

Result<void> Reader::charge_heap(std::uint64_t bytes) {
    if (bytes > heap_left_) {
        // Emptying the budget makes later charges above 0 bytes fail too, so reading cannot go on
        // with smaller ones after a refusal.
        heap_left_ = 0;
        return std::unexpected(error(std::string(kHeapCapText)));
    }
    heap_left_ -= bytes;
    return {};
}

Result<std::size_t> Reader::count_elements() const {
    // The copy takes all the movement, leaving this cursor and its budgets where they were.
    // Elements are only skipped, so a caller that then reads them passes over the array twice.
    Reader ahead = *this;
    std::size_t n = 0;
    auto r = ahead.elements([&] {
        ++n;
        return ahead.ignore_value();
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return n;
}

Result<void> Reader::end() {
    if (peek_token()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// The first letter has been consumed already and rest is the remainder of the word. What follows
// is not examined: in "nullx" the word reads, and the x is refused later by end() as trailing
// characters.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return std::unexpected(error(std::string(kEofValue)));
        const char c = text_[index_++];
        if (c != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Chooses the kind of value by its first byte. With keep false strings are still decoded, which
// checks their escapes and encoding, but a null Value comes back for them and containers come back
// empty.
Result<Value> Reader::read_value(bool keep) {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (auto c = count_value(); !c) return std::unexpected(std::move(c.error()));
    switch (*peek) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
            return Value();
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
            return Value(true);
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
            return Value(false);
        case '"': {
            eat();
            std::string s;
            if (auto r = parse_str(s); !r) return std::unexpected(std::move(r.error()));
            return keep ? Value(std::move(s)) : Value();
        }
        case '[': {
            Value::Array items;
            auto r = elements([&]() -> Result<void> {
                auto item = read_value(keep);
                if (!item) return std::unexpected(std::move(item.error()));
                if (keep) items.push_back(std::move(*item));
                return {};
            });
            if (!r) return std::unexpected(std::move(r.error()));
            return Value(std::move(items));
        }
        case '{': {
            Value::Object object;
            auto r = members([&](std::string key) -> Result<void> {
                // The key and the map's node cost as much as a value.
                if (auto c = count_value(); !c) return c;
                auto item = read_value(keep);
                if (!item) return std::unexpected(std::move(item.error()));
                // A repeated key keeps the later value.
                if (keep) object.insert_or_assign(std::move(key), std::move(*item));
                return {};
            });
            if (!r) return std::unexpected(std::move(r.error()));
            return Value(std::move(object));
        }
        default:
            if (*peek == '-' || is_digit(*peek)) {
                // start includes the minus sign, so that finish_double() converts the signed
                // literal.
                const std::size_t start = index_;
                const bool positive = *peek != '-';
                if (!positive) eat();
                auto n = parse_number(positive, start);
                if (!n) return std::unexpected(std::move(n.error()));
                return Value(*n);
            }
            return std::unexpected(peek_error(std::string(kExpectedValue)));
    }
}

// Called with the minus sign, if any, consumed and start at the beginning of the literal. An
// integer is built up digit by digit; a fraction, an exponent or an overflow makes the number a
// double, converted from the literal's text and not from the partial sum.
Result<Number> Reader::parse_number(bool positive, std::size_t start) {
    if (at_end()) return std::unexpected(error(std::string(kEofValue)));
    const unsigned char first = text_[index_++];
    std::uint64_t significand = 0;
    bool fits = true;
    if (first == '0') {
        // A leading zero stands alone, so 01 is refused at its second digit.
        if (!at_end() && is_digit(byte())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    } else if (first >= '1' && first <= '9') {
        significand = first - '0';
        while (!at_end() && is_digit(byte())) {
            const unsigned digit = byte() - '0';
            ++index_;
            // Tests before multiplying, so nothing wraps: with 1844674407370955161 read so far, a
            // 5 still fits and gives the 64-bit maximum, and a 6 does not. The loop then goes on
            // to consume the remaining digits without adding them.
            if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
            if (fits) significand = significand * 10 + digit;
        }
    } else {
        return std::unexpected(error(std::string(kInvalidNumber)));
    }
    auto tail = parse_fraction_exponent(positive, start, significand != 0);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (*tail) return Number::from_f64(**tail);
    // An integer too long for 64 bits is a double.
    if (!fits) {
        auto d = finish_double(positive, start);
        if (!d) return std::unexpected(std::move(d.error()));
        return Number::from_f64(*d);
    }
    if (positive) return Number::from_u64(significand);
    // -0 and integers below the signed range are doubles.
    if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // The negation is done on the double, so -0 keeps its sign.
        return Number::from_f64(-static_cast<double>(significand));
    }
    // Subtracting in unsigned arithmetic also covers 9223372036854775808, whose negative is the
    // lowest signed value; negating it as a signed number would overflow.
    return Number::from_i64(static_cast<std::int64_t>(0 - significand));
}

// After the integer digits: the double a fraction or an exponent makes, or nothing.
Result<std::optional<double>> Reader::parse_fraction_exponent(bool positive, std::size_t start, bool nonzero) {
    if (at_end()) return std::nullopt;
    if (byte() == '.') {
        ++index_;
        bool any = false;
        while (!at_end() && is_digit(byte())) {
            // A digit such as the 5 in 0.5 makes the number nonzero, which parse_exponent() needs
            // to know for exponents too large to convert.
            nonzero = nonzero || byte() != '0';
            any = true;
            ++index_;
        }
        if (!any) {
            if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
            return std::unexpected(peek_error(std::string(kInvalidNumber)));
        }
        if (at_end() || (byte() != 'e' && byte() != 'E')) return finish_double(positive, start);
    } else if (byte() != 'e' && byte() != 'E') {
        return std::nullopt;
    }
    return parse_exponent(positive, start, nonzero);
}

// exp only serves to spot an exponent outside 32 bits; the value itself comes from the literal in
// finish_double().
Result<double> Reader::parse_exponent(bool positive, std::size_t start, bool nonzero) {
    ++index_;  // e or E
    bool positive_exp = true;
    if (!at_end() && (byte() == '+' || byte() == '-')) {
        positive_exp = byte() == '+';
        ++index_;
    }
    if (at_end()) return std::unexpected(error(std::string(kEofValue)));
    const unsigned char c = text_[index_++];
    if (!is_digit(c)) return std::unexpected(error(std::string(kInvalidNumber)));
    std::int32_t exp = c - '0';
    while (!at_end() && is_digit(byte())) {
        const int digit = byte() - '0';
        ++index_;
        // With exp at 214748364 a 7 still fits and an 8 does not. Past that, 1e99999999999 is
        // refused, while 1e-99999999999 and 0e99999999999 become zero.
        if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
            // An exponent beyond 32 bits: infinity is refused, everything else is zero.
            if (nonzero && positive_exp) return std::unexpected(error(std::string(kOutOfRange)));
            while (!at_end() && is_digit(byte())) ++index_;
            return positive ? 0.0 : -0.0;
        }
        exp = exp * 10 + digit;
    }
    return finish_double(positive, start);
}

Result<double> Reader::finish_double(bool positive, std::size_t start) {
    const std::string_view lit = text_.substr(start, index_ - start);
    double v = 0;
    auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports too large and too small alike. magnitude() separates them: 1e400
        // gives 400 and is refused, 1e-400 gives -400 and becomes a zero with the literal's sign.
        if (magnitude(lit) >= 0) return std::unexpected(error(std::string(kOutOfRange)));
        return positive ? 0.0 : -0.0;
    }
    if (ec != std::errc() || ptr != lit.data() + lit.size()) return std::unexpected(error(std::string(kInvalidNumber)));
    return v;
}

Result<unsigned> Reader::decode_hex_escape() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(error(std::string(kEofString)));
    }
    unsigned n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        // All four digits are read before a bad one is reported, so the error stands behind the
        // escape; the masked value of a bad digit is thrown away.
        const int h = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(i)]));
        if (h < 0) ok = false;
        n = (n << 4) | static_cast<unsigned>(h & 0xF);
    }
    index_ += 4;
    if (!ok) return std::unexpected(error(std::string(kInvalidEscape)));
    return n;
}

Result<void> Reader::parse_escape(std::string& out) {
    if (at_end()) return std::unexpected(error(std::string(kEofString)));
    const char c = text_[index_++];
    switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return std::unexpected(error(std::string(kInvalidEscape)));
    }
    auto n = decode_hex_escape();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    if (*n < 0xD800 || *n > 0xDBFF) {
        append_utf8(out, *n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (at_end()) return std::unexpected(error(std::string(kEofString)));
        const char next = text_[index_++];
        if (next != expected) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto n2 = decode_hex_escape();
    if (!n2) return std::unexpected(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    append_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return {};
}

// Starts behind the opening quote and ends behind the closing one. Runs without escapes are copied
// in one piece, with start marking the beginning of the run not yet copied.
Result<void> Reader::parse_str(std::string& out) {
    out.clear();
    std::size_t start = index_;
    for (;;) {
        while (!at_end() && byte() != '"' && byte() != '\\' && byte() >= 0x20) ++index_;
        if (at_end()) return std::unexpected(error(std::string(kEofString)));
        const unsigned char c = byte();
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
            return {};
        }
        if (c == '\\') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (auto r = parse_escape(out); !r) return r;
            start = index_;
            continue;
        }
        ++index_;
        return std::unexpected(error(std::string(kControl)));
    }
}

Result<void> Reader::ignore_escape() {
    if (at_end()) return std::unexpected(error(std::string(kEofString)));
    switch (text_[index_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
        case 'u': {
            auto n = decode_hex_escape();
            if (!n) return std::unexpected(std::move(n.error()));
            return {};
        }
        default: return std::unexpected(error(std::string(kInvalidEscape)));
    }
}

// Finds the closing quote without decoding the content; whether it is valid UTF-8 is tested in
// parse_str(), not here.
Result<void> Reader::ignore_str() {
    for (;;) {
        while (!at_end() && byte() != '"' && byte() != '\\' && byte() >= 0x20) ++index_;
        if (at_end()) return std::unexpected(error(std::string(kEofString)));
        const unsigned char c = byte();
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c != '\\') return std::unexpected(error(std::string(kControl)));
        ++index_;
        if (auto r = ignore_escape(); !r) return r;
    }
}

// Checks the grammar without converting, so 1e999 passes here although parse_number() refuses it
// as out of range. The caller has already consumed a minus sign.
Result<void> Reader::ignore_number() {
    const unsigned char first = at_end() ? 0 : text_[index_++];
    if (first == '0') {
        if (!at_end() && is_digit(byte())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    } else if (first >= '1' && first <= '9') {
        while (!at_end() && is_digit(byte())) ++index_;
    } else {
        return std::unexpected(error(std::string(kInvalidNumber)));
    }
    if (!at_end() && byte() == '.') {
        ++index_;
        bool any = false;
        while (!at_end() && is_digit(byte())) {
            ++index_;
            any = true;
        }
        if (!any) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    }
    if (!at_end() && (byte() == 'e' || byte() == 'E')) {
        ++index_;
        if (!at_end() && (byte() == '+' || byte() == '-')) ++index_;
        const unsigned char c = at_end() ? 0 : text_[index_++];
        if (!is_digit(c)) return std::unexpected(error(std::string(kInvalidNumber)));
        while (!at_end() && is_digit(byte())) ++index_;
    }
    return {};
}

// Skips one value of any nesting without recursion and without touching the depth or value limits;
// frames grows by one byte for each open bracket.
Result<void> Reader::ignore_value() {
    // Iterative, with the open brackets kept on a stack.
    std::string frames;
    for (;;) {
        const auto peek = peek_token();
        if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
        bool opened = false;
        switch (*peek) {
            case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
            case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
            case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
            case '"': eat(); if (auto r = ignore_str(); !r) return r; break;
            case '[':
            case '{':
                eat();
                frames += static_cast<char>(*peek);
                opened = true;
                break;
            default:
                if (*peek == '-') {
                    eat();
                    if (auto r = ignore_number(); !r) return r;
                } else if (is_digit(*peek)) {
                    if (auto r = ignore_number(); !r) return r;
                } else {
                    return std::unexpected(peek_error(std::string(kExpectedValue)));
                }
        }
        if (frames.empty()) return {};
        // No comma may follow an opening bracket directly. In [,1] the comma goes back to the
        // outer loop and is refused there as a value.
        bool accept_comma = !opened;
        for (;;) {
            const char frame = frames.back();
            const auto next = peek_token();
            if (!next) return std::unexpected(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
            if (*next == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (*next == ']' && frame == '[') || (*next == '}' && frame == '{');
            if (!closes) {
                if (accept_comma) return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
                break;
            }
            eat();
            frames.pop_back();
            if (frames.empty()) return {};
            // A closed container is itself a finished element of the one around it, so a comma may
            // follow: in [{},1] the } leads back to the array and the comma is taken.
            accept_comma = true;
        }
        // Inside an object the key and colon are consumed here, so the outer loop starts at a
        // value. This also refuses {"a":1,}, where the key is missing.
        if (frames.back() == '{') {
            const auto q = peek_token();
            if (!q) return std::unexpected(peek_error(std::string(kEofObject)));
            if (*q != '"') return std::unexpected(peek_error("key must be a string"));
            eat();
            if (auto r = ignore_str(); !r) return r;
            const auto colon = peek_token();
            if (!colon) return std::unexpected(peek_error(std::string(kEofObject)));
            if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
            eat();
        }
    }
}

// Tells whether another entry starts at the cursor. The caller keeps first, true at the start,
// across calls. False means close is next and still unread, left for the caller to consume, as
// end_seq() and end_map() do.
Result<bool> Reader::next_entry(bool& first, char close, std::string_view eof_text) {
    auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(eof_text)));
    if (*peek == close) return false;
    if (*peek == ',' && !first) {
        eat();
        peek = peek_token();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(peek_error(std::string("expected `,` or `") + close + "`"));
    }
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*peek == close) return std::unexpected(peek_error("trailing comma"));
    return true;
}

Result<bool> Reader::next_element(bool& first) { return next_entry(first, ']', kEofList); }

// Also serves a decoder that stops before the array ends: [1,2,3] read as two values gives
// `trailing characters`, and only a comma right before ] gives `trailing comma`.
Result<void> Reader::end_seq() {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofList)));
    if (*peek == ']') {
        eat();
        return {};
    }
    if (*peek == ',') {
        eat();
        const auto next = peek_token();
        if (next && *next == ']') return std::unexpected(peek_error("trailing comma"));
    }
    return std::unexpected(peek_error("trailing characters"));
}

// Three outcomes: an error, an empty optional at the closing brace, which stays unread, or the
// decoded key with the cursor before the colon, for object_colon() to take.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
    auto entry = next_entry(first, '}', kEofObject);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return std::optional<std::string>();
    if (peek_token() != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    std::string key;
    if (auto r = parse_str(key); !r) return std::unexpected(std::move(r.error()));
    return std::optional<std::string>(std::move(key));
}

Result<void> Reader::object_colon() {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofObject)));
    if (*peek != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
}

Result<void> Reader::end_map() {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofObject)));
    if (*peek == '}') {
        eat();
        return {};
    }
    if (*peek == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
}

// Finishes {"word": null} after the word has been read. The caller has called enter() before the
// brace, and leave() gives that level back. Anything but } after the null is refused, so a second
// entry fails with `expected value`.
Result<void> Reader::finish_unit_variant() {
    if (auto c = object_colon(); !c) return c;
    if (auto u = read_null("unit"); !u) return u;
    leave();
    const auto close = peek_token();
    if (!close) return std::unexpected(error("EOF while parsing an object"));
    if (*close != '}') return std::unexpected(error("expected value"));
    eat();
    return {};
}

// Must be called on the first byte of a token. Scalars are consumed so that the message can show
// them; a malformed one yields its own syntax error in place of the type error. For true where
// unit was expected, the text is: invalid type: boolean `true`, expected unit.
Error Reader::invalid_type_here(std::string_view expecting) {
    const unsigned char c = at_end() ? 0 : byte();
    std::string unexpected;
    switch (c) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return std::move(r.error());
            unexpected = "null";
            break;
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return std::move(r.error());
            unexpected = "boolean `true`";
            break;
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return std::move(r.error());
            unexpected = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string s;
            if (auto r = parse_str(s); !r) return std::move(r.error());
            unexpected = describe_string(s);
            break;
        }
        // Containers are named but not consumed, so the error stands just before the opening
        // bracket.
        case '[': unexpected = "sequence"; break;
        case '{': unexpected = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                const std::size_t start = index_;
                if (c == '-') eat();
                auto n = parse_number(c != '-', start);
                if (!n) return std::move(n.error());
                unexpected = describe(Value(*n));
                break;
            }
            return peek_error(std::string(kExpectedValue));
    }
    return fix(invalid_type(unexpected, expecting));
}

// This and the typed reads below choose by the first byte and do not call count_value(), so they
// leave the value limit alone.
Result<std::string> Reader::read_string(std::string_view expecting) {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*peek != '"') return std::unexpected(invalid_type_here(expecting));
    eat();
    std::string s;
    if (auto r = parse_str(s); !r) return std::unexpected(std::move(r.error()));
    return s;
}

Result<bool> Reader::read_bool(std::string_view expecting) {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*peek == 't' || *peek == 'f') {
        eat();
        if (auto r = parse_ident(*peek == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
        return *peek == 't';
    }
    return std::unexpected(invalid_type_here(expecting));
}

Result<Number> Reader::read_number(std::string_view expecting) {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*peek == '-' || is_digit(*peek)) {
        const std::size_t start = index_;
        if (*peek == '-') eat();
        return parse_number(*peek != '-', start);
    }
    return std::unexpected(invalid_type_here(expecting));
}

Result<void> Reader::read_null(std::string_view expecting) {
    const auto peek = peek_token();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*peek == 'n') {
        eat();
        return parse_ident("ull");
    }
    return std::unexpected(invalid_type_here(expecting));
}

// Lets an optional value be tested before it is read: on false, only whitespace has been consumed.
// The end of the text also gives false, so the read that follows reports it.
Result<bool> Reader::read_null_if_present() {
    const auto peek = peek_token();
    if (!peek || *peek != 'n') return false;
    eat();
    if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
    return true;
}

}  // namespace vestral::json
