/*
 * Turns transcript times and execution targets into JSON and back. Both ways of reading a time,
 * from a parsed value or straight from a reader, end in the same narrowing to float; both ways of
 * reading a target end in the same name parser. The writers mirror that: a target goes out as its
 * name, an infinite time as a number that reads back as infinite.
 */
#include "config/transcript_json.h"

#include <cmath>
#include <limits>

namespace vestral::config {

namespace {

json::Result<void> target_from_string(const std::string& text, ExecutionTarget& out) {
    auto parsed = parse_execution_target(text);
    if (!parsed) return std::unexpected(json::custom_error(parsed.error()));
    // Reached only once the name has parsed, so a failed parse leaves `out` as it was.
    out = std::move(*parsed);
    return {};
}

// Rounded as the conversion to f32 rounds: at or past the midpoint above its largest value, infinity.
float saturated_f32(const json::Number& n) {
    switch (n.kind()) {
        case json::Number::Kind::U64: return static_cast<float>(n.u64());
        case json::Number::Kind::I64: return static_cast<float>(n.i64());
        case json::Number::Kind::F64: break;
    }
    const double d = n.f64();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // Tested before the cast, which is only defined for doubles within float's range: 1e39 gives
    // infinity, 3.4e38 goes on to the cast.
    if (d >= 0x1.ffffffp127 || d <= -0x1.ffffffp127) return d > 0 ? kInfinity : -kInfinity;
    return static_cast<float>(d);
}

}  // namespace

json::Result<void> TranscriptTimeCodec::from_value(const json::Value& v, float& out) {
    if (const json::Number* n = v.as_number()) {
        out = saturated_f32(*n);
        return {};
    }
    return json::Codec<float>::from_value(v, out);  // the type error, named as an f32's
}

json::Result<void> TranscriptTimeCodec::from_text(json::Reader& r, float& out) {
    auto n = r.read_number(json::Codec<float>::name);
    if (!n) return std::unexpected(std::move(n.error()));
    out = saturated_f32(*n);
    return {};
}

json::Result<void> ExecutionTargetCodec::from_value(const json::Value& v, ExecutionTarget& out) {
    std::string text;
    if (auto s = json::Codec<std::string>::from_value(v, text); !s) return s;
    return target_from_string(text, out);
}

json::Result<void> ExecutionTargetCodec::from_text(json::Reader& r, ExecutionTarget& out) {
    auto text = r.read_string("a string");
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto t = target_from_string(*text, out); !t) return std::unexpected(r.fix(std::move(t.error())));
    return {};
}

void TranscriptTimeCodec::write(json::Writer& w, float v) {
    // JSON has no literal for NaN, so it goes out as 0 and does not survive a round trip.
    if (std::isnan(v)) {
        w.f32(0.0f);
    } else if (std::isinf(v)) {
        // 1e39 lies beyond the largest float, so it needs the f64 writer, and `saturated_f32`
        // turns it back into infinity on reading.
        w.f64(v > 0 ? 1e39 : -1e39);
    } else {
        w.f32(v);
    }
}

void ExecutionTargetCodec::write(json::Writer& w, const ExecutionTarget& v) { w.string(execution_target_name(v)); }

}  // namespace vestral::config
