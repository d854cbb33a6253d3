#include "pull/quant_preference_json.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vestral::pull {

namespace {

using json::Error;
using json::Result;
using json::Value;

constexpr std::array<std::string_view, 2> kModes{"auto", "pinned"};
constexpr std::string_view kExpecting = "internally tagged enum QuantPreference";

Result<QuantPreference::Mode> mode_named(std::string_view name) {
    if (name == "auto") return QuantPreference::Mode::Auto;
    if (name == "pinned") return QuantPreference::Mode::Pinned;
    return std::unexpected(json::unknown_variant(name, kModes));
}

Result<std::string> quant_from(const Value& v) {
    if (const std::string* s = v.as_string()) return *s;
    return std::unexpected(json::invalid_type(json::describe(v), "a string"));
}

// Keys other than "mode" are held back until the object ends; only a pinned mode reads one.
Result<void> finish(std::optional<QuantPreference::Mode> mode, const std::vector<std::pair<std::string, Value>>& rest,
                    QuantPreference& out) {
    if (!mode) return std::unexpected(json::missing_field("mode"));
    out = QuantPreference{};
    if (*mode == QuantPreference::Mode::Auto) return {};
    const Value* quant = nullptr;
    for (const auto& [key, value] : rest) {
        if (key != "quant") continue;
        if (quant != nullptr) return std::unexpected(json::duplicate_field("quant"));
        quant = &value;
    }
    if (quant == nullptr) return std::unexpected(json::missing_field("quant"));
    auto text = quant_from(*quant);
    if (!text) return std::unexpected(std::move(text.error()));
    out = QuantPreference::pinned(std::move(*text));
    return {};
}

// The array form: the mode, then the variant's fields in order.
Result<void> from_elements(const std::vector<Value>& items, QuantPreference& out) {
    if (items.empty()) return std::unexpected(json::invalid_length(0, "struct variant QuantPreference with 1 element"));
    const std::string* name = items[0].as_string();
    if (name == nullptr) return std::unexpected(json::invalid_type(json::describe(items[0]), "variant identifier"));
    auto mode = mode_named(*name);
    if (!mode) return std::unexpected(std::move(mode.error()));
    std::vector<std::pair<std::string, Value>> rest;
    if (items.size() > 1) rest.emplace_back("quant", items[1]);
    if (*mode == QuantPreference::Mode::Pinned && items.size() < 2) {
        return std::unexpected(json::invalid_length(0, "struct variant QuantPreference::Pinned with 1 element"));
    }
    return finish(*mode, rest, out);
}

}  // namespace

Result<void> QuantPreferenceCodec::from_value(const Value& v, QuantPreference& out) {
    if (const Value::Array* items = v.as_array()) return from_elements(*items, out);
    const Value::Object* object = v.as_object();
    if (object == nullptr) return std::unexpected(json::invalid_type(json::describe(v), kExpecting));
    std::optional<QuantPreference::Mode> mode;
    std::vector<std::pair<std::string, Value>> rest;
    for (const auto& [key, value] : *object) {
        if (key != "mode") {
            rest.emplace_back(key, value);
            continue;
        }
        const std::string* name = value.as_string();
        if (name == nullptr) return std::unexpected(json::invalid_type(json::describe(value), "variant identifier"));
        auto m = mode_named(*name);
        if (!m) return std::unexpected(std::move(m.error()));
        mode = *m;
    }
    return finish(mode, rest, out);
}

Result<void> QuantPreferenceCodec::from_text(json::Reader& r, QuantPreference& out) {
    const auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*peek == '[') {
        auto v = r.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        if (auto d = from_elements(*v->as_array(), out); !d) return std::unexpected(r.fix(std::move(d.error())));
        return {};
    }
    if (*peek != '{') return std::unexpected(r.invalid_type_here(kExpecting));
    return r.map([&]() -> Result<void> {
        std::optional<QuantPreference::Mode> mode;
        std::vector<std::pair<std::string, Value>> rest;
        bool first = true;
        for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (auto c = r.object_colon(); !c) return c;
            if (**key != "mode") {
                auto value = r.parse_value();
                if (!value) return std::unexpected(std::move(value.error()));
                rest.emplace_back(std::move(**key), std::move(*value));
                continue;
            }
            if (mode) return std::unexpected(r.fix(json::duplicate_field("mode")));
            auto name = r.read_string("variant identifier");
            if (!name) return std::unexpected(std::move(name.error()));
            auto m = mode_named(*name);
            if (!m) return std::unexpected(r.fix(std::move(m.error())));
            mode = *m;
        }
        return finish(mode, rest, out);
    });
}

void QuantPreferenceCodec::write(json::Writer& w, const QuantPreference& v) {
    w.begin_object();
    w.key("mode");
    w.string(v.mode == QuantPreference::Mode::Pinned ? "pinned" : "auto");
    if (v.mode == QuantPreference::Mode::Pinned) {
        w.key("quant");
        w.string(v.quant);
    }
    w.end_object();
}

}  // namespace vestral::pull
