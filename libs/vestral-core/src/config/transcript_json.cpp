#include "config/transcript_json.h"

#include <cmath>

namespace vestral::config {

namespace {

json::Result<void> target_from_string(const std::string& text, ExecutionTarget& out) {
    auto parsed = parse_execution_target(text);
    if (!parsed) return std::unexpected(json::custom_error(parsed.error()));
    out = std::move(*parsed);
    return {};
}

}  // namespace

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
    if (std::isnan(v)) {
        w.f32(0.0f);
    } else if (std::isinf(v)) {
        w.f64(v > 0 ? 1e39 : -1e39);
    } else {
        w.f32(v);
    }
}

void ExecutionTargetCodec::write(json::Writer& w, const ExecutionTarget& v) { w.string(execution_target_name(v)); }

}  // namespace vestral::config
