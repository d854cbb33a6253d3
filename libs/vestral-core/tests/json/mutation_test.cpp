// Bounded deterministic run over random and mutated inputs: nothing crashes, every text error
// carries a plausible position, everything accepted writes back to the same value, and what
// we accept an independent reader accepts with the same value.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "test_records.h"

namespace vestral::json {
namespace {

using namespace test_records;

// Checks that a text error has a message, ends with its own position and points inside the input.
// The line is at least 1 and at most one more than the number of newlines. The column has no lower
// bound, since it is 0 right after a newline or on empty input.
void expect_positioned(const Error& e, std::string_view input) {
    const std::string text = e.to_string();
    const std::string suffix = " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    EXPECT_GE(e.line, 1u) << text;
    EXPECT_FALSE(e.message.empty()) << text;
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    EXPECT_LE(e.line, lines) << text;
    EXPECT_LE(e.column, input.size()) << text;
}

// Input that decodes must reach a fixed point: the written form reads back and is written
// identically. The first written text is the baseline rather than the input, which may differ in
// spacing, key order, defaults or skipped fields. Comparing texts also spares T an equality
// operator.
template <class T>
void check_record_text(const std::string& input) {
    auto r = from_text<T>(input);
    if (!r) {
        expect_positioned(r.error(), input);
        return;
    }
    const std::string written = to_text(*r);
    auto back = from_text<T>(written);
    ASSERT_TRUE(back.has_value()) << written << ": " << back.error().to_string();
    EXPECT_EQ(to_text(*back), written);
}

template <class T>
void check_record_value(const Value& v) {
    auto r = from_value<T>(v);
    if (!r) {
        // A tree keeps no text offsets, so an error from this route must not claim a position.
        EXPECT_FALSE(r.error().has_position()) << r.error().to_string();
        return;
    }
    auto back = from_text<T>(to_text(*r));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
}

// Counts the texts that parsed in `accepted`.
void check_input(const std::string& input, int& accepted) {
    auto v = parse(input);
    if (!v) {
        expect_positioned(v.error(), input);
    } else {
        ++accepted;
        for (Style style : {Style::Compact, Style::Pretty}) {
            const std::string written = write(*v, style);
            auto again = parse(written);
            ASSERT_TRUE(again.has_value()) << written;
            EXPECT_EQ(*again, *v) << written;
        }
        // The third argument turns exceptions off, so a refusal shows up as a discarded value. The
        // comparison goes one way: texts that parse refuses are not shown to the reference reader.
        const auto reference = nlohmann::json::parse(input, nullptr, false);
        ASSERT_FALSE(reference.is_discarded()) << input;
        EXPECT_EQ(nlohmann::json::parse(write(*v)), reference) << input;
        check_record_value<LenientRequest>(*v);
        check_record_value<Outer>(*v);
        check_record_value<Three>(*v);
    }
    // These run even when parse failed, because a direct text read can accept what parse refuses,
    // for instance a skipped field with a bad surrogate.
    check_record_text<LenientRequest>(input);
    check_record_text<Outer>(input);
    check_record_text<Three>(input);
    check_record_text<std::vector<Value>>(input);
    check_record_text<std::map<std::string, Value>>(input);
}

TEST(Mutation, RandomAndMutatedInputs) {
    const std::vector<std::string> seeds = {
        R"({"requestId":"r","language":"en","level":3,"tags":["a","b"],"x":[1,{"y":null}]})",
        R"({"grant":{"grant":"g"},"items":[{"a":1,"b":false,"c":"x"},[2,true,"y"]],"mode":"clipboard","theme":{"none":null}})",
        R"([18446744073709551615,false,"\u00e9\ud83d\ude00\n"])",
        "{\n  \"a\": -12.5e-3,\n  \"c\": \"\\t\"\n}",
        R"([[[[]]],{},{"":""},-0,1E+2])",
    };
    // Weighted towards JSON punctuation, digits and the letters of true, false and null, plus a
    // control byte, the two bytes of a valid UTF-8 character and a byte that is never valid in
    // UTF-8.
    const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn\\u \n\t\r\x01\xc3\xa9\xff";
    // The fixed seed repeats the run. The standard fixes the output of mt19937 but not that of the
    // distribution, so another standard library may yield other inputs.
    std::mt19937 rng(20240601);
    // Gives an index from 0 to n - 1. n must not be 0, or n - 1 wraps to the largest size_t.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string input;
        // One input in three is random text of 0 to 39 bytes; the rest are seeds with one to three
        // single-byte edits.
        if (i % 3 == 0) {
            const std::size_t len = pick(40);
            for (std::size_t k = 0; k < len; ++k) {
                input += pick(8) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
            }
        } else {
            input = seeds[pick(seeds.size())];
            const std::size_t edits = 1 + pick(3);
            // Erasing can shrink the input, and an empty one would call pick(0).
            for (std::size_t e = 0; e < edits && !input.empty(); ++e) {
                const std::size_t at = pick(input.size());
                switch (pick(3)) {
                    case 0: input.erase(at, 1); break;
                    case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]); break;
                    default: input[at] = alphabet[pick(alphabet.size())]; break;
                }
            }
        }
        SCOPED_TRACE(input);
        check_input(input, accepted);
        // A failed ASSERT in a helper returns from that helper only, so the loop has to stop
        // itself at the first bad input.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The run must exercise the accepting paths too, not only rejections.
    EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace vestral::json
