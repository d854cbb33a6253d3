// The engine side of the JSON fuzz target, built with g++ and instrumented: the JSON reader, the
// writer and the record decoders on arbitrary bytes. What must hold of each:
//   - a value that parses is nested below the reader's depth limit, and its written form, compact
//     or pretty, parses to the same value; the compact form is written again byte for byte;
//   - the skipping reader of lenient records takes every text the parser takes, and takes more only
//     where it checks the grammar alone: not depth, UTF-8, escaped code points or number range;
//   - a record read from text reads from the parsed value too, to the same record, and its written
//     form reads back to it.
// A refusal carries a text and a position inside the input. The shim's edges tell the refusals
// apart; the outcomes handed to the libFuzzer entry add what they do not: how deep a value went.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace {

using namespace vestral;

enum class Mode { Fast, Exact, Auto };
constexpr auto json_variants(Mode) {
    return std::array<json::Variant<Mode>, 3>{{{"fast", Mode::Fast}, {"exact", Mode::Exact}, {"auto", Mode::Auto}}};
}

// Lenient: its unknown keys are skipped, not parsed.
struct Detail {
    std::string label;
    std::optional<json::Value> extra;
    std::vector<float> weights;
    bool operator==(const Detail&) const = default;
    static constexpr auto json_record =
        json::record("Detail", json::lenient, json::field("label", &Detail::label, json::defaulted()),
                     json::field("extra", &Detail::extra), json::field("weights", &Detail::weights, json::defaulted()));
};

// Strict, with a field of every kind the records of the engine use.
struct Sample {
    std::string id;
    std::optional<std::uint64_t> revision;
    Mode mode = Mode::Auto;
    std::vector<std::string> tags;
    std::optional<std::string> note;
    std::int32_t offset = 0;
    std::uint8_t level = 0;
    double seconds = 0;
    float gain = 1;
    bool enabled = false;
    std::map<std::string, std::vector<std::int64_t>> counts;
    std::set<std::uint16_t> ports;
    std::optional<Detail> detail;
    bool operator==(const Sample&) const = default;
    static constexpr auto json_record = json::record(
        "Sample", json::strict, json::field("id", &Sample::id), json::field("revision", &Sample::revision),
        json::field("mode", &Sample::mode, json::defaulted(Mode::Auto)),
        json::field("tags", &Sample::tags, json::defaulted(), json::alias("labels")),
        json::field("note", &Sample::note, json::omit_if_absent), json::field("offset", &Sample::offset, json::defaulted()),
        json::field("level", &Sample::level, json::defaulted()), json::field("seconds", &Sample::seconds, json::defaulted()),
        json::field("gain", &Sample::gain, json::defaulted(1.0f)), json::field("enabled", &Sample::enabled, json::defaulted()),
        json::field("counts", &Sample::counts, json::defaulted(), json::omit_if_empty),
        json::field("ports", &Sample::ports, json::defaulted()), json::field("detail", &Sample::detail));
};

[[noreturn]] void broken() { __builtin_trap(); }

void check_refusal(const json::Error& error, std::string_view text) {
    if (error.message.empty() || (error.has_position() && error.column > text.size())) broken();
}

std::size_t depth_of(const json::Value& v) {
    std::size_t deepest = 0;
    if (const auto* items = v.as_array()) {
        for (const auto& item : *items) deepest = std::max(deepest, depth_of(item));
        return deepest + 1;
    }
    if (const auto* members = v.as_object()) {
        for (const auto& [key, item] : *members) deepest = std::max(deepest, depth_of(item));
        return deepest + 1;
    }
    return 0;
}

void check_written(const json::Value& value) {
    const std::string compact = json::write(value);
    for (const std::string& text : {compact, json::write(value, json::Style::Pretty)}) {
        auto again = json::parse(text);
        if (!again || !(*again == value)) broken();
    }
    if (json::write(*json::parse(compact)) != compact) broken();
}

bool unchecked_when_skipped(std::string_view refusal) {
    for (std::string_view unchecked : {"recursion limit exceeded", "invalid unicode code point",
                                       "lone leading surrogate in hex escape", "unexpected end of hex escape",
                                       "number out of range"}) {
        if (refusal == unchecked) return true;
    }
    return false;
}

bool skips(std::string_view text) {
    json::Reader reader(text);
    return reader.peek_token() && reader.ignore_value() && reader.end();
}

void check_record(std::string_view text, const json::Result<json::Value>& parsed) {
    auto record = json::from_text<Sample>(text);
    if (!record) return check_refusal(record.error(), text);
    if (parsed) {
        auto from_value = json::from_value<Sample>(*parsed);
        if (!from_value || !(*from_value == *record)) broken();
    }
    auto again = json::from_text<Sample>(json::to_text(*record));
    if (!again || !(*again == *record)) broken();
}

}  // namespace

extern "C" void vestral_json_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse(text);
    const bool skipped = skips(text);
    if (parsed) {
        if (depth_of(*parsed) >= json::Reader::max_depth) broken();
        check_written(*parsed);
        if (!skipped) broken();
        outcomes[0] = 1 + static_cast<std::uint32_t>(depth_of(*parsed));
    } else {
        check_refusal(parsed.error(), text);
        if (skipped && !unchecked_when_skipped(parsed.error().message)) broken();
    }
    check_record(text, parsed);
}
