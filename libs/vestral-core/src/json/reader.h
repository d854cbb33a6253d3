#pragma once
// Strict JSON text reader. It parses whole values (`parse`), and offers the token-level
// steps that the record decoders use to read records straight from text, so that a record
// read from text reports the same errors, at the same line and column, as the parser does.
//
// Positions: `error` reports the current byte offset as the column (bytes consumed on the
// line), `peek_error` the offset of the byte just looked at plus one; lines count from 1.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/value.h"

namespace vestral::json {

// Parses exactly one JSON value; only whitespace (space, tab, LF, CR) may surround it.
// A leading byte-order mark is not whitespace.
Result<Value> parse(std::string_view text);
// A bound on the values a parse may build; each array element, object member (its key and
// value) and the whole value count one.
struct ValueLimit {
    std::size_t max_values;
};
inline constexpr std::string_view kTooManyValuesText = "too many values";
// The refusal of a decode whose values would pass the reader's heap cap.
inline constexpr std::string_view kHeapCapText = "decoded values exceed their heap cap";
// As `parse`, and a text holding more values than `limit` is refused with kTooManyValuesText
// from a first read that builds nothing, before any of its tree is made.
Result<Value> parse(std::string_view text, ValueLimit limit);
// Reads the text as `parse` does, with the same errors, but keeps no value: for texts whose
// value tree would hold tens of times their size.
Result<void> check(std::string_view text);
// As `check`, and a key repeated within any one object is refused ("duplicate JSON object key").
Result<void> check_unique_keys(std::string_view text);

class Reader {
public:
    // Opening the 128th nested array or object fails.
    static constexpr int max_depth = 128;

    // `heap_cap`: the most heap the values decoded from this text may take. Under a cap the
    // codecs charge what they keep and size their arrays ahead, so that nothing grows past it.
    explicit Reader(std::string_view text, std::uint64_t heap_cap = std::numeric_limits<std::uint64_t>::max())
        : text_(text), heap_left_(heap_cap), heap_capped_(heap_cap != std::numeric_limits<std::uint64_t>::max()) {}

    // A whole text that is empty or only whitespace fails at line 1 column 0.
    static Error empty_text_error();

    // Skips whitespace and returns the next byte without consuming it.
    std::optional<unsigned char> peek_token();
    void eat() { ++index_; }
    std::size_t offset() const { return index_; }

    Error error(std::string message) const;
    Error peek_error(std::string message) const;
    // Gives an error without a position the current one.
    Error fix(Error e) const;

    // Nesting guard around arrays, objects and enumeration objects.
    Result<void> enter();
    void leave() { ++remaining_depth_; }

    Result<Value> parse_value() { return read_value(true); }
    // The value that is next; without `keep` it is only read, and null is given for it.
    Result<Value> read_value(bool keep);
    // Skips one well-formed value (lenient records): no depth limit, no UTF-8 check.
    Result<void> ignore_value();
    // Only whitespace may follow.
    Result<void> end();

    // Typed reads: `expecting` names the wanted kind in "invalid type" texts.
    Result<std::string> read_string(std::string_view expecting);
    Result<bool> read_bool(std::string_view expecting);
    Result<Number> read_number(std::string_view expecting);
    Result<void> read_null(std::string_view expecting);
    // Consumes `null` if it is next; false when another value follows.
    Result<bool> read_null_if_present();
    // The "invalid type" error for the value that is next (read to its end when a scalar).
    Error invalid_type_here(std::string_view expecting);

    bool heap_capped() const { return heap_capped_; }
    // Fails once the bytes charged pass the cap.
    Result<void> charge_heap(std::uint64_t bytes);
    // From now on, a value read past the first `n` fails with kTooManyValuesText.
    void limit_values(std::size_t n) { values_left_ = n; }
    // The number of elements of the array that is next, read ahead and not kept.
    Result<std::size_t> count_elements() const;

    // Array elements: true when an element follows (not yet consumed), false at `]`.
    Result<bool> next_element(bool& first);
    Result<void> end_seq();
    // Object keys: the key, or nothing at `}`.
    Result<std::optional<std::string>> next_key(bool& first);
    Result<void> object_colon();
    Result<void> end_map();
    // The rest of a {"name": null} variant once its name is read (the object already entered):
    // the colon, the null and the closing brace.
    Result<void> finish_unit_variant();

    // Reads an array (`[` is next) with `visit`, then its end; an error of `visit` wins and
    // gets the position reached once the end was looked for.
    template <class Visit>
    Result<void> seq(Visit&& visit) {
        return compound(visit, &Reader::end_seq);
    }
    // The same for an object (`{` is next).
    template <class Visit>
    Result<void> map(Visit&& visit) {
        return compound(visit, &Reader::end_map);
    }
    // An array read element by element: `item()` reads the element that is next.
    template <class Item>
    Result<void> elements(Item&& item) {
        return seq([&]() -> Result<void> {
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto r = item(); !r) return r;
            }
        });
    }
    // An object read member by member: `member(key)` reads the value that is next.
    template <class Member>
    Result<void> members(Member&& member) {
        return members(member, [](const std::string&) { return Result<void>{}; });
    }
    // The same, with `check(key)` where the key ends, before its colon: a key it refuses is placed
    // as a record places a field it refuses.
    template <class Member, class Check>
    Result<void> members(Member&& member, Check&& check) {
        return map([&]() -> Result<void> {
            bool first = true;
            for (;;) {
                auto key = next_key(first);
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return {};
                if (auto k = check(**key); !k) return k;
                if (auto c = object_colon(); !c) return c;
                if (auto r = member(std::move(**key)); !r) return r;
            }
        });
    }

private:
    template <class Visit>
    Result<void> compound(Visit& visit, Result<void> (Reader::*end)()) {
        if (auto d = enter(); !d) return d;
        eat();
        Result<void> r = visit();
        Result<void> e = (this->*end)();
        leave();
        if (!r) return std::unexpected(fix(std::move(r.error())));
        return e;
    }
    // The separator before the next entry of an array or object; true when an entry follows.
    Result<bool> next_entry(bool& first, char close, std::string_view eof_text);

    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t i) const;
    bool at_end() const { return index_ >= text_.size(); }
    unsigned char byte() const { return static_cast<unsigned char>(text_[index_]); }

    Result<void> parse_ident(std::string_view rest);
    Result<Number> parse_number(bool positive, std::size_t start);
    Result<std::optional<double>> parse_fraction_exponent(bool positive, std::size_t start, bool nonzero);
    Result<double> parse_exponent(bool positive, std::size_t start, bool nonzero);
    Result<double> finish_double(bool positive, std::size_t start);
    Result<void> parse_str(std::string& out);
    Result<void> parse_escape(std::string& out);
    Result<unsigned> decode_hex_escape();
    Result<void> ignore_str();
    Result<void> ignore_escape();
    Result<void> ignore_number();
    Result<void> count_value();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = max_depth;
    std::uint64_t heap_left_;
    bool heap_capped_;
    std::size_t values_left_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace vestral::json
