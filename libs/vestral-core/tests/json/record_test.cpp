// Record mapping: decoding from a parsed value and straight from text, encoding, and the
// command argument look-up.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "heap_meter.h"
#include "json/record.h"
#include "test_records.h"

namespace vestral::json {


namespace {

using namespace test_records;

// Decodes through a parsed value, and writes the result compactly or shows the error.
template <class T>
std::string via_value(std::string_view text) {
    auto v = parse(text);
    // The prefix marks a failure of the parser, with its position, as opposed to one of the
    // decoding, which has none on this route.
    if (!v) return "parse: " + v.error().to_string();
    auto r = from_value<T>(*v);
    return r ? to_text(*r) : r.error().to_string();
}

// Decodes without a tree in between. Keys therefore arrive in text order and with their repeats,
// and errors carry a position.
template <class T>
std::string via_text(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? to_text(*r) : r.error().to_string();
}

// Two results are kept because the routes differ in more than the position: in which error comes
// first, in repeated keys and in faults inside skipped values.
struct Row {
    std::string input;
    std::string from_value;  // written record, or the error
    std::string from_text;
};

// T can't be deduced from the rows, so callers name it. A mismatch doesn't stop the loop, and the
// streamed input tells which row it was.
template <class T>
void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        EXPECT_EQ(via_value<T>(row.input), row.from_value) << "value: " << row.input;
        EXPECT_EQ(via_text<T>(row.input), row.from_text) << "text: " << row.input;
    }
}

TEST(RecordDecode, LenientRequest) {
    // What a request holding just an id decodes to: a missing language is null, level falls back
    // to 7 and tags to an empty list.
    const std::string ok_r = R"({"requestId":"r","language":null,"level":7,"tags":[]})";
    // From text, a scalar of the wrong type is reported at its last byte: the null for tags ends
    // at column 28. An array or object is reported before it is entered, so the {} there gives
    // column 24. The array form takes fields in declaration order. Trailing fields with a default
    // may be left out, but language may not, although its key may be missing in the object form:
    // ["r"] fails with length 1, ["r",null] is accepted. A surplus element is a length error from
    // a tree and trailing characters at that element from text.
    check<LenientRequest>({
        {R"({"requestId":7,"zzz":[1,2]})", "invalid type: integer `7`, expected a string",
         "invalid type: integer `7`, expected a string at line 1 column 14"},
        {R"({"requestId":"r","extra":{"deep":[1,{}]}})", ok_r, ok_r},
        {"{}", "missing field `requestId`", "missing field `requestId` at line 1 column 2"},
        {"{\n  \"level\": 1\n}", "missing field `requestId`", "missing field `requestId` at line 3 column 1"},
        {R"({"requestId":null})", "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"requestId":"r","language":null})", ok_r, ok_r},
        {R"({"requestId":"r","language":"en","level":0,"tags":["a"]})", R"({"requestId":"r","language":"en","level":0,"tags":["a"]})",
         R"({"requestId":"r","language":"en","level":0,"tags":["a"]})"},
        {R"({"requestId":"r","level":256})", "invalid value: integer `256`, expected u8",
         "invalid value: integer `256`, expected u8 at line 1 column 28"},
        {R"({"requestId":"r","level":-1})", "invalid value: integer `-1`, expected u8",
         "invalid value: integer `-1`, expected u8 at line 1 column 27"},
        {R"({"requestId":"r","tags":["a",3]})", "invalid type: integer `3`, expected a string",
         "invalid type: integer `3`, expected a string at line 1 column 30"},
        {R"({"requestId":"r","tags":null})", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence at line 1 column 28"},
        {R"({"requestId":"r","tags":{}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 24"},
        {R"("abc")", R"(invalid type: string "abc", expected struct LenientRequest)",
         R"(invalid type: string "abc", expected struct LenientRequest at line 1 column 5)"},
        {R"("a\"b\\c\td")", R"(invalid type: string "a\"b\\c\td", expected struct LenientRequest)",
         R"(invalid type: string "a\"b\\c\td", expected struct LenientRequest at line 1 column 12)"},
        {"5.0", "invalid type: floating point `5.0`, expected struct LenientRequest",
         "invalid type: floating point `5.0`, expected struct LenientRequest at line 1 column 3"},
        {"1e21", "invalid type: floating point `1000000000000000000000.0`, expected struct LenientRequest",
         "invalid type: floating point `1000000000000000000000.0`, expected struct LenientRequest at line 1 column 4"},
        {"-0", "invalid type: floating point `-0.0`, expected struct LenientRequest",
         "invalid type: floating point `-0.0`, expected struct LenientRequest at line 1 column 2"},
        {"null", "invalid type: null, expected struct LenientRequest", "invalid type: null, expected struct LenientRequest at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct LenientRequest",
         "invalid type: boolean `true`, expected struct LenientRequest at line 1 column 4"},
        {R"(["r"])", "invalid length 1, expected struct LenientRequest with 4 elements",
         "invalid length 1, expected struct LenientRequest with 4 elements at line 1 column 5"},
        {R"(["r",null])", ok_r, ok_r},
        {R"(["r","en",1,["a"],5])", "invalid length 5, expected fewer elements in array", "trailing characters at line 1 column 19"},
        {R"(["r",null,7,[],])", "parse: trailing comma at line 1 column 16", "trailing comma at line 1 column 16"},
        // A parsed object keeps the later value; a text read refuses the repeat.
        {R"({"requestId":"a","requestId":"b"})", R"({"requestId":"b","language":null,"level":7,"tags":[]})",
         "duplicate field `requestId` at line 1 column 28"},
        // Undeclared values are skipped unparsed from a value; from text they must be well-formed
        // but are not decoded (no UTF-8 or surrogate checks, no depth limit, no range check).
        {R"({"requestId":"r","x":[1,]})", "parse: trailing comma at line 1 column 25", "expected value at line 1 column 25"},
        {R"({"requestId":"r","x":{"a":1,}})", "parse: trailing comma at line 1 column 29", "key must be a string at line 1 column 29"},
        {R"({"requestId":"r","x":[1 2]})", "parse: expected `,` or `]` at line 1 column 25", "expected `,` or `]` at line 1 column 25"},
        {R"({"requestId":"r","x":"\ud800"})", "parse: unexpected end of hex escape at line 1 column 29", ok_r},
        {"{\"requestId\":\"r\",\"x\":\"\xff\"}", "parse: invalid unicode code point at line 1 column 24", ok_r},
        {R"({"requestId":"r","x":1e999})", "parse: number out of range at line 1 column 26", ok_r},
        {R"({"requestId":"r","x":-})", "parse: invalid number at line 1 column 23", "invalid number at line 1 column 23"},
        {R"({"requestId":"r","x":1.})", "parse: invalid number at line 1 column 24", "invalid number at line 1 column 24"},
        {R"({"requestId":"r","x":"\q"})", "parse: invalid escape at line 1 column 24", "invalid escape at line 1 column 24"},
        {R"({"requestId":"r"} x)", "parse: trailing characters at line 1 column 19", "trailing characters at line 1 column 19"},
        {R"({"requestId":"r"})" "\n  ", ok_r, ok_r},
    });
}

TEST(RecordDecode, UndeclaredValuesFromTextHaveNoDepthLimit) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string doc = R"({"x":)" + deep + R"(,"requestId":"r"})";
    // The outer object is the first level, so the 127th bracket opens the 128th. Five bytes come
    // before the brackets, which makes it column 5 + 127 = 132.
    EXPECT_EQ(via_value<LenientRequest>(doc), "parse: recursion limit exceeded at line 1 column 132");
    // The same document decodes from text because x is undeclared and its nesting is only skipped
    // over.
    EXPECT_EQ(via_text<LenientRequest>(doc), R"({"requestId":"r","language":null,"level":7,"tags":[]})");
}

TEST(RecordDecode, StrictRecordReportsWhicheverKeyComesFirst) {
    // A tree hands over its keys in byte order, so "a" and "Grant" come up before "grant" but "z"
    // after it. From text the first faulty key in the document decides. An unknown key is reported
    // at its closing quote: column 4 for "a". A tree has already dropped the earlier of two equal
    // keys, so the duplicate error exists on the text route only.
    check<GrantRequest>({
        {R"({"a":1,"grant":"g"})", "unknown field `a`, expected `grant`", "unknown field `a`, expected `grant` at line 1 column 4"},
        {R"({"grant":5,"z":1})", "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string at line 1 column 10"},
        // Byte order reaches `grant` first; the text meets `z` first.
        {R"({"z":1,"grant":5})", "invalid type: integer `5`, expected a string", "unknown field `z`, expected `grant` at line 1 column 4"},
        {R"({"grant":"g"})", R"({"grant":"g"})", R"({"grant":"g"})"},
        {R"({"Grant":"g"})", "unknown field `Grant`, expected `grant`", "unknown field `Grant`, expected `grant` at line 1 column 8"},
        {R"({"grant":"g" , "grant" :"h"})", R"({"grant":"h"})", "duplicate field `grant` at line 1 column 23"},
        {R"(["g"])", R"({"grant":"g"})", R"({"grant":"g"})"},
        {"[]", "invalid length 0, expected struct GrantRequest with 1 element",
         "invalid length 0, expected struct GrantRequest with 1 element at line 1 column 2"},
    });
    // A record without fields accepts {} and [], and its unknown-field text has no names to list.
    check<Empty>({
        {R"({"x":1})", "unknown field `x`, there are no fields", "unknown field `x`, there are no fields at line 1 column 4"},
        {"[]", "{}", "{}"},
        {"[1]", "invalid length 1, expected fewer elements in array", "trailing characters at line 1 column 2"},
    });
}

TEST(RecordDecode, PositionalFormAndDefaults) {
    // The reported length is the position of the field that could not be filled, not the number of
    // elements given. For [1] the second field, b, takes its default and c is then missing at
    // index 2, so the text says 2, as it does for [1,false]; [ ] fails at once with 0. Integers
    // must be written as such: 5.0 and 1e3 are refused for u64 although their values are whole.
    // 2^64 has already turned into a double, which is why its message shows
    // 18446744073709552000.0.
    check<Three>({
        {"[1]", "invalid length 2, expected struct Three with 3 elements", "invalid length 2, expected struct Three with 3 elements at line 1 column 3"},
        {"[1,false]", "invalid length 2, expected struct Three with 3 elements",
         "invalid length 2, expected struct Three with 3 elements at line 1 column 9"},
        {"[ ]", "invalid length 0, expected struct Three with 3 elements", "invalid length 0, expected struct Three with 3 elements at line 1 column 3"},
        {R"([1,false,"x"])", R"({"a":1,"b":false,"c":"x"})", R"({"a":1,"b":false,"c":"x"})"},
        {R"([1,false,"x",])", "parse: trailing comma at line 1 column 14", "trailing comma at line 1 column 14"},
        {R"({"c":"x","a":1})", R"({"a":1,"b":true,"c":"x"})", R"({"a":1,"b":true,"c":"x"})"},
        {R"({"a":5.0})", "invalid type: floating point `5.0`, expected u64", "invalid type: floating point `5.0`, expected u64 at line 1 column 8"},
        {R"({"a":1e3})", "invalid type: floating point `1000.0`, expected u64",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"},
        {R"({"a":-1})", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {R"({"a":18446744073709551615,"c":""})", R"({"a":18446744073709551615,"b":true,"c":""})",
         R"({"a":18446744073709551615,"b":true,"c":""})"},
        {R"({"a":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25"},
        {R"({"c":1,"a":"x"})", R"(invalid type: string "x", expected u64)", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"({"b":"yes"})", R"(invalid type: string "yes", expected a boolean)",
         R"(invalid type: string "yes", expected a boolean at line 1 column 10)"},
        {R"({"b":true})", "missing field `a`", "missing field `a` at line 1 column 10"},
        {R"({"a":nul})", "parse: expected ident at line 1 column 9", "expected ident at line 1 column 9"},
    });
    // 4294967295 is the largest u32. One more is still an integer, so it is an invalid value and
    // not an invalid type.
    check<Single>({
        {R"({"n":4294967295})", R"({"n":4294967295})", R"({"n":4294967295})"},
        {R"({"n":4294967296})", "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"[]", "invalid length 0, expected struct Single with 1 element", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
    });
}

TEST(RecordDecode, NestedRecordsAndEnumerations) {
    // Missing items are written as an empty list, while an empty theme is left out altogether.
    const std::string ok = R"({"grant":{"grant":"g"},"items":[],"mode":"clipboard"})";
    // A variant may be written as its name or as an object with that name as its one key and null
    // as the value. A tree can count the keys and so explains {} or a second key as "map with a
    // single key". The text route reads one key and its null, then needs the closing brace: with
    // two keys it stops after the first null, at column 44, with a plain "expected value". A
    // number or null as the mode gets the same short text there.
    check<Outer>({
        {R"({"grant":{"grant":"g"},"mode":"clipboard"})", ok, ok},
        {R"({"grant":{"grant":"g"},"mode":{"clipboard":null}})", ok, ok},
        {R"({"grant":{"grant":"g"},"mode":{ "clipboard" : null } })", ok, ok},
        {R"({"grant":"g","mode":"direct"})", R"(invalid type: string "g", expected struct GrantRequest)",
         R"(invalid type: string "g", expected struct GrantRequest at line 1 column 12)"},
        {R"({"grant":{"grant":"g","x":1},"mode":"direct"})", "unknown field `x`, expected `grant`",
         "unknown field `x`, expected `grant` at line 1 column 25"},
        {R"({"grant":{"grant":"g"},"mode":"Clipboard"})", "unknown variant `Clipboard`, expected one of `direct`, `clipboard`, `none`",
         "unknown variant `Clipboard`, expected one of `direct`, `clipboard`, `none` at line 1 column 41"},
        {R"({"grant":{"grant":"g"},"mode":{"clipboard":1}})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit at line 1 column 44"},
        {R"({"grant":{"grant":"g"},"mode":{"Clip":null}})", "unknown variant `Clip`, expected one of `direct`, `clipboard`, `none`",
         "unknown variant `Clip`, expected one of `direct`, `clipboard`, `none` at line 1 column 37"},
        {R"({"grant":{"grant":"g"},"mode":{}})", "invalid value: map, expected map with a single key", "expected value at line 1 column 32"},
        {R"({"grant":{"grant":"g"},"mode":{"direct":null,"none":null}})", "invalid value: map, expected map with a single key",
         "expected value at line 1 column 44"},
        {R"({"grant":{"grant":"g"},"mode":5})", "invalid type: integer `5`, expected string or map", "expected value at line 1 column 31"},
        {R"({"grant":{"grant":"g"},"mode":null})", "invalid type: null, expected string or map", "expected value at line 1 column 31"},
        {R"({"grant":{"grant":"g"},"mode":"none","theme":null})", R"({"grant":{"grant":"g"},"items":[],"mode":"none"})",
         R"({"grant":{"grant":"g"},"items":[],"mode":"none"})"},
        {R"({"grant":{"grant":"g"},"mode":"none","theme":"direct"})", R"({"grant":{"grant":"g"},"items":[],"mode":"none","theme":"direct"})",
         R"({"grant":{"grant":"g"},"items":[],"mode":"none","theme":"direct"})"},
        {R"({"grant":{"grant":"g"},"mode":"none","items":[{"a":1,"c":"x"},[2,false,"y"]]})",
         R"({"grant":{"grant":"g"},"items":[{"a":1,"b":true,"c":"x"},{"a":2,"b":false,"c":"y"}],"mode":"none"})",
         R"({"grant":{"grant":"g"},"items":[{"a":1,"b":true,"c":"x"},{"a":2,"b":false,"c":"y"}],"mode":"none"})"},
        {R"({"items":[{"a":1,"c":"x"},{"c":5,"a":256}]})", "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string at line 1 column 32"},
        // The failing entry whose key sorts first is reported before any missing field.
        {R"({"mode":"bad","items":7})", "invalid type: integer `7`, expected a sequence",
         "unknown variant `bad`, expected one of `direct`, `clipboard`, `none` at line 1 column 13"},
        {R"({"mode":"none"})", "missing field `grant`", "missing field `grant` at line 1 column 15"},
    });
    // An enumeration without variants refuses every name, with a text that lists none.
    EXPECT_EQ(from_value<Nothing>(Value("x")).error().to_string(), "unknown variant `x`, there are no variants");
}

TEST(RecordDecode, NumbersAliasesAndDefaults) {
    // The result of {}: the fallback values belong to the record mapping, not to the struct, whose
    // shortcut is empty when it is merely constructed.
    const std::string defaults =
        R"({"u16":0,"size":0,"i32":0,"i64":0,"f32":0.0,"f64":0.0,"backend":"native","shortcut":"LControl+LCommand","retention":"week"})";
    // An explicit null for backend stays null and does not turn into "native", which stands in
    // only for a missing key. "never" is read as another name for "forever", so it is written back
    // differently from how it came in, yet an error lists all three names. Whole numbers are
    // accepted for the floating fields and written with a fraction: 3 becomes 3.0. The integer
    // rows sit one step past the limits of their types, apart from the i32 and i64 minimums, which
    // must be accepted.
    check<Numbers>({
        {"{}", defaults, defaults},
        {R"({"backend":null,"retention":"never","f32":3,"f64":-2,"i32":-2147483648,"i64":-9223372036854775808})",
         R"({"u16":0,"size":0,"i32":-2147483648,"i64":-9223372036854775808,"f32":3.0,"f64":-2.0,"backend":null,"shortcut":"LControl+LCommand","retention":"forever"})",
         R"({"u16":0,"size":0,"i32":-2147483648,"i64":-9223372036854775808,"f32":3.0,"f64":-2.0,"backend":null,"shortcut":"LControl+LCommand","retention":"forever"})"},
        {R"({"retention":"month"})", "unknown variant `month`, expected one of `week`, `forever`, `never`",
         "unknown variant `month`, expected one of `week`, `forever`, `never` at line 1 column 20"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"u16":70000})", "invalid value: integer `70000`, expected u16", "invalid value: integer `70000`, expected u16 at line 1 column 12"},
        {R"({"size":1.5})", "invalid type: floating point `1.5`, expected usize", "invalid type: floating point `1.5`, expected usize at line 1 column 11"},
        {R"({"f32":"1"})", R"(invalid type: string "1", expected f32)", R"(invalid type: string "1", expected f32 at line 1 column 10)"},
        // Past f32's range a number would be infinity, written as null: refused. The largest value still rounds to it.
        {R"({"f32":-3.5e38})", "invalid value: floating point `-350000000000000000000000000000000000000.0`, expected f32",
         "invalid value: floating point `-350000000000000000000000000000000000000.0`, expected f32 at line 1 column 14"},
        {R"({"f32":3.40282356e38})",
         R"({"u16":0,"size":0,"i32":0,"i64":0,"f32":3.4028235e+38,"f64":0.0,"backend":"native","shortcut":"LControl+LCommand","retention":"week"})",
         R"({"u16":0,"size":0,"i32":0,"i64":0,"f32":3.4028235e+38,"f64":0.0,"backend":"native","shortcut":"LControl+LCommand","retention":"week"})"},
        {R"({"f64":true})", "invalid type: boolean `true`, expected f64", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
        {R"({"f64":[]})", "invalid type: sequence, expected f64", "invalid type: sequence, expected f64 at line 1 column 7"},
        {R"({"f64":1e400})", "parse: number out of range at line 1 column 12", "number out of range at line 1 column 12"},
    });
}

TEST(RecordDecode, EntriesInTextOrderRefuseRepeats) {
    // A vector, unlike a parsed object, keeps both the order of the keys and the repeated "c".
    std::vector<std::pair<std::string, Value>> entries{{"c", Value("x")}, {"a", Value(1)}, {"c", Value("y")}};
    Three out;
    auto r = record_from_entries(entries, out);
    ASSERT_FALSE(r.has_value());
    // Entries come without text offsets, so the error has no position.
    EXPECT_EQ(r.error().to_string(), "duplicate field `c`");
    // Removes the second "c". The rest then decodes into the same out, with b taking its default
    // of true, so the failed attempt must leave nothing behind that disturbs a later one.
    entries.pop_back();
    ASSERT_TRUE(record_from_entries(entries, out).has_value());
    EXPECT_EQ(out, (Three{1, true, "x"}));
}

// A map read from text keeps the later of a repeated key, or refuses the repeat where asked to.
TEST(RecordDecode, AMapKeepsOrRefusesARepeatedKey) {
    using Map = std::map<std::string, std::uint32_t>;
    // The codec argument serves only to pass its type; from_text is called on the type itself. The
    // error goes through the reader's fix first, and the expected texts include the position.
    const auto read = [](auto codec, std::string_view text) -> std::string {
        Reader r(text);
        Map out;
        if (auto d = decltype(codec)::from_text(r, out); !d) return r.fix(std::move(d.error())).to_string();
        std::string kept;
        for (const auto& [key, value] : out) kept += key + "=" + std::to_string(value) + " ";
        return kept;
    };
    struct Case {
        // kept lists the entries as "key=value " in key order, trailing space included; refused
        // equals it when no key repeats.
        std::string text, kept, refused;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"a":1,"b":2})", "a=1 b=2 ", "a=1 b=2 "},
             {R"({"a":1,"b":2,"a":3})", "a=3 b=2 ", "duplicate field `a` at line 1 column 16"},
             {R"({"a":1,"a":1})", "a=1 ", "duplicate field `a` at line 1 column 10"},
             // Placed as a record places the repeat, past the blanks after the key.
             {R"({"a":1 , "a" : 1})", "a=1 ", "duplicate field `a` at line 1 column 13"},
         }) {
        SCOPED_TRACE(c.text);
        // By default the later value wins: "a" is 3 after 1, and the map still lists it first
        // because it sorts by key.
        EXPECT_EQ(read(MapCodec<Map>{}, c.text), c.kept);
        EXPECT_EQ(read(MapCodec<Map, 2, RepeatedKey::Refuse>{}, c.text), c.refused);
        // The check for repeated keys names the same place.
        if (c.refused != c.kept) {
            const auto unique = check_unique_keys(c.text);
            ASSERT_FALSE(unique);
            // Reuses the position from the refused text by cutting at " at ", so both checks must
            // agree on it. The key is spelled out here, which means that a new row has to repeat
            // "a" and no other key.
            EXPECT_EQ(unique.error().to_string(), "duplicate JSON object key `a`" + c.refused.substr(c.refused.find(" at ")));
        }
    }
    // A record must report the same column 13 as the map codec did for this text.
    EXPECT_EQ(via_text<Three>(R"({"a":1 , "a" : 1})"), "duplicate field `a` at line 1 column 13");
}

// Under a heap cap a decode fails before what it holds passes the cap, however densely the text
// packs small values; within the cap it decodes as without one.
TEST(RecordDecode, AHeapCapBoundsWhatTheDecodeHolds) {
    // One mebibyte, 1,048,576 bytes; the refused cases below decode to more than that.
    constexpr std::uint64_t cap = 1 << 20;
    // Builds a list in text form: three items x between brackets give [x,x,x]. With n at 0 just
    // the two brackets remain.
    const auto joined = [](char open, std::size_t n, const std::function<std::string(std::size_t)>& item, char close) {
        std::string out(1, open);
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
        return out + close;
    };
    // The inner function keeps a view of stem, not a copy, so stem must outlive it; the callers
    // pass string literals.
    const auto numbered = [](std::string_view stem) { return [stem](std::size_t i) { return "\"" + std::string(stem) + std::to_string(i) + "\""; }; };
    // The capped decode's result (compared with the uncapped one) or error, and the most it held.
    const auto decoder = [](auto tag) {
        using T = decltype(tag);
        // Captures nothing, as the tag was needed only for its type. Decoders for different types
        // can therefore sit in one std::function field.
        return [](std::string_view text, std::uint64_t heap_cap, std::size_t& held) -> std::string {
            const std::size_t before = vestral::testing::live_heap_bytes;
            // Resets the peak to the current level, so that held covers this decode and not an
            // earlier, larger one.
            vestral::testing::peak_heap_bytes = before;
            auto capped = from_text<T>(text, heap_cap);
            // Has to come before the uncapped decode below, which may hold far more and would
            // raise the same peak.
            held = vestral::testing::peak_heap_bytes - before;
            // The message alone, without a position, so that one expected text fits all refused
            // cases.
            if (!capped) return capped.error().message;
            auto plain = from_text<T>(text);
            return plain && *capped == *plain ? "same" : "differs";
        };
    };
    struct Case {
        std::string name;
        // Takes the text and the cap, and reports the most bytes held through its last parameter.
        std::function<std::string(std::string_view, std::uint64_t, std::size_t&)> decode;
        std::string text;
        std::string result;
    };
    const std::string refused = "decoded values exceed their heap cap";
    // The empty texts need about three bytes each in the input but a whole string object once
    // decoded, so a small document passes the cap. The long ones pass it by content, 100 * 20,000
    // = 2,000,000 bytes. The short arrays hold 40,000 * 4 numbers of 8 bytes, or 1,280,000 bytes,
    // before counting the vectors. Map and set entries are short, and their cost lies mostly in
    // the nodes. "no cap" reuses the input of the first case, so the cap alone accounts for the
    // different result.
    const std::vector<Case> cases = {
        {"empty texts", decoder(std::vector<std::string>{}), joined('[', 100'000, [](std::size_t) { return "\"\""; }, ']'), refused},
        {"long texts", decoder(std::vector<std::string>{}), joined('[', 100, [](std::size_t) { return '"' + std::string(20'000, 'x') + '"'; }, ']'), refused},
        {"short arrays", decoder(std::vector<std::vector<std::uint64_t>>{}), joined('[', 40'000, [](std::size_t) { return "[0,0,0,0]"; }, ']'), refused},
        {"map keys", decoder(std::map<std::string, std::uint32_t>{}), joined('{', 20'000, [&](std::size_t i) { return numbered("k")(i) + ":0"; }, '}'), refused},
        {"set members", decoder(std::set<std::string>{}), joined('[', 20'000, numbered("s"), ']'), refused},
        {"within the cap", decoder(std::vector<std::string>{}), joined('[', 1'000, numbered("t"), ']'), "same"},
        {"no cap", decoder(std::vector<std::string>{}), joined('[', 100'000, [](std::size_t) { return "\"\""; }, ']'), "same"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is picked out by its name, so renaming it would put it back under the ordinary
        // cap.
        const std::uint64_t heap_cap = c.name == "no cap" ? std::numeric_limits<std::uint64_t>::max() : cap;
        std::size_t held = 0;
        EXPECT_EQ(c.decode(c.text, heap_cap, held), c.result);
        if (c.result == refused) {
            // Besides the cap: the last text read before it was charged, and the error's.
            EXPECT_LT(held, cap + (64 << 10));
        }
    }
}

TEST(RecordEncode, DeclarationOrderNullsAndOmissions) {
    Ordered o;
    o.zeta = "z";
    // An empty alpha is written as null, while the field named omitted vanishes with its key. The
    // order is that of the declaration; sorted keys would put alpha first.
    EXPECT_EQ(to_text(o), R"({"zeta":"z","alpha":null,"list":[]})");
    o.alpha = "a\t";
    // Once it has a value, the field appears in its declared place, between alpha and list, and
    // not at the end.
    o.omitted = -3;
    o.list = {1, 2};
    EXPECT_EQ(to_text(o), R"({"zeta":"z","alpha":"a\t","omitted":-3,"list":[1,2]})");
    EXPECT_EQ(to_text(o, Style::Pretty), "{\n  \"zeta\": \"z\",\n  \"alpha\": \"a\\t\",\n  \"omitted\": -3,\n  \"list\": [\n    1,\n    2\n  ]\n}");
    // `alpha` is an optional whose key must be present.
    EXPECT_EQ(via_value<Ordered>(R"({"zeta":"z","list":[]})"), "missing field `alpha`");
    // The null that to_text writes for an empty alpha is what makes the key present, so the
    // written form can be read again.
    EXPECT_EQ(via_value<Ordered>(R"({"zeta":"z","alpha":null,"list":[]})"), R"({"zeta":"z","alpha":null,"list":[]})");

    Numbers n;
    // Written as 0.1, the shortest text that gives the same float. Widened to a double first, it
    // would come out as 0.10000000149011612.
    n.f32 = 0.1f;
    // JSON has no NaN, so it is written as null.
    n.f64 = std::numeric_limits<double>::quiet_NaN();
    n.backend.reset();
    // The empty shortcut shows that writing applies no defaults: the fallback is used on reading,
    // when the key is missing.
    EXPECT_EQ(to_text(n), R"({"u16":0,"size":0,"i32":0,"i64":0,"f32":0.1,"f64":null,"backend":null,"shortcut":"","retention":"week"})");
}

TEST(RecordEncode, WrittenRecordsReadBack) {
    Outer o;
    // A quote, a backslash and a control character, none of which may stand unescaped in a JSON
    // string.
    o.grant.grant = "g\"\\\x01";
    // Includes the largest u64, which would lose digits if it passed through a double, a non-ASCII
    // text and an empty one.
    o.items = {{18446744073709551615ULL, false, "\xc3\xa9"}, {0, true, ""}};
    o.mode = PasteMode::None;
    o.theme = PasteMode::Clipboard;
    for (Style style : {Style::Compact, Style::Pretty}) {
        const std::string text = to_text(o, style);
        auto back = from_text<Outer>(text);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->grant.grant, o.grant.grant);
        EXPECT_EQ(back->items, o.items);
        EXPECT_EQ(back->mode, o.mode);
        EXPECT_EQ(back->theme, o.theme);
        // Beyond equal fields, writing the decoded record again in the same style must give the
        // same text.
        EXPECT_EQ(to_text(*back, style), text);
    }
}

TEST(CommandArgs, LookUpAndWrapping) {
    // The repeated "request" is deliberate: the parsed object keeps the later one, so the look-up
    // below must find "r" and not "x".
    auto args = parse(R"({"request":{"requestId":"x"},"request":{"requestId":"r"},"other":1,"empty":{}})");
    ASSERT_TRUE(args.has_value());
    auto ok = command_arg<LenientRequest>(&*args, "apple_speech_cancel", "request");
    // The error is a finished string here, not an Error with a position, and so can be streamed
    // and compared directly.
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->request_id, "r");

    // The argument is found but doesn't decode, so the decoding error is wrapped with the names of
    // the argument and the command.
    EXPECT_EQ(command_arg<LenientRequest>(&*args, "apple_speech_cancel", "empty").error(),
              "invalid args `empty` for command `apple_speech_cancel`: missing field `requestId`");
    // The key itself is absent, and the wrapped text says so instead of naming a field of the
    // request.
    EXPECT_EQ(command_arg<LenientRequest>(&*args, "apple_speech_cancel", "missing").error(),
              "invalid args `missing` for command `apple_speech_cancel`: command apple_speech_cancel missing required key missing");
    // A null pointer stands for a call without JSON arguments and gets its own text, whichever key
    // was asked for.
    EXPECT_EQ(command_arg<LenientRequest>(nullptr, "apple_speech_cancel", "request").error(),
              "invalid args `request` for command `apple_speech_cancel`: command apple_speech_cancel expected a value for key "
              "request but the IPC call used a bytes payload");
    EXPECT_EQ(command_arg<std::string>(&*args, "c", "other").error(),
              "invalid args `other` for command `c`: invalid type: integer `1`, expected a string");
    // For an optional target an absent key is a success with an empty value, where the same key
    // was an error for a record above.
    auto absent = command_arg<std::optional<std::string>>(&*args, "c", "missing");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace vestral::json
