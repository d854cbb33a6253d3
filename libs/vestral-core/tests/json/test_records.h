/*
 * Declares plain structs and enums together with the constexpr tables that map them to JSON. Each
 * struct carries a json_record that pairs key names with member pointers and per-field options,
 * while an enum gets its names from a json_variants overload in the same namespace, picked by
 * argument type. Records nest: Outer holds GrantRequest, a vector of Three and PasteMode, so using
 * it also exercises their tables. The tables hold no mutable state, but each json_record has to
 * follow the members it points to.
 */
#pragma once
// Small records shared by the record and mutation tests.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vestral::json {
namespace test_records {

enum class PasteMode { Direct, Clipboard, None };
constexpr auto json_variants(PasteMode) {
    // The array length is part of the type: a fourth name without raising the 3 fails to compile,
    // while removing one without lowering it leaves an empty entry.
    return std::array<Variant<PasteMode>, 3>{{{"direct", PasteMode::Direct}, {"clipboard", PasteMode::Clipboard}, {"none", PasteMode::None}}};
}

enum class Retention { Week, Forever };
// "never" is an older name of "forever": read, never written.
constexpr auto json_variants(Retention) {
    return std::array<Variant<Retention>, 3>{{{"week", Retention::Week}, {"forever", Retention::Forever}, {"never", Retention::Forever}}};
}

enum class Nothing {};
constexpr auto json_variants(Nothing) { return std::array<Variant<Nothing>, 0>{}; }

struct LenientRequest {
    std::string request_id;
    std::optional<std::string> language;
    std::uint8_t level = 0;
    std::vector<std::string> tags;
    // The default for level is 7 while the member starts at 0, so a default applied by the record
    // can be told from a field left untouched.
    static constexpr auto json_record =
        record("LenientRequest", lenient, field("requestId", &LenientRequest::request_id),
               field("language", &LenientRequest::language), field("level", &LenientRequest::level, defaulted(7)),
               field("tags", &LenientRequest::tags, defaulted()));
};

struct GrantRequest {
    std::string grant;
    static constexpr auto json_record = record("GrantRequest", strict, field("grant", &GrantRequest::grant));
};

struct Three {
    std::uint64_t a = 0;
    bool b = false;
    std::string c;
    // As with level above, the record default for b (true) is the opposite of its initializer
    // (false).
    static constexpr auto json_record =
        record("Three", lenient, field("a", &Three::a), field("b", &Three::b, defaulted(true)), field("c", &Three::c));
    friend bool operator==(const Three&, const Three&) = default;
};

struct Single {
    std::uint32_t n = 0;
    static constexpr auto json_record = record("Single", lenient, field("n", &Single::n));
};

struct Empty {
    static constexpr auto json_record = record("Empty", strict);
};

struct Outer {
    GrantRequest grant;
    std::vector<Three> items;
    PasteMode mode = PasteMode::Direct;
    std::optional<PasteMode> theme;
    // The outer record is lenient but the nested grant is strict, so the two policies meet in one
    // document.
    static constexpr auto json_record =
        record("Outer", lenient, field("grant", &Outer::grant), field("items", &Outer::items, defaulted()),
               field("mode", &Outer::mode), field("theme", &Outer::theme, omit_if_absent));
};

struct Numbers {
    std::uint16_t u16 = 0;
    std::uint64_t size = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    double f64 = 0;
    std::optional<std::string> backend;
    std::string shortcut;
    Retention retention = Retention::Week;
    // The shortcut default is a callable because a constexpr record cannot keep a std::string that
    // owns heap memory; the string is built when the callable runs. The backend default is a plain
    // literal, although its member is optional.
    static constexpr auto json_record = record(
        "Numbers", lenient, field("u16", &Numbers::u16, defaulted()), field("size", &Numbers::size, with<UsizeCodec>, defaulted()),
        field("i32", &Numbers::i32, defaulted()), field("i64", &Numbers::i64, defaulted()), field("f32", &Numbers::f32, defaulted()),
        field("f64", &Numbers::f64, defaulted()), field("backend", &Numbers::backend, defaulted("native")),
        field("shortcut", &Numbers::shortcut, defaulted([] { return std::string("LControl+LCommand"); })),
        field("retention", &Numbers::retention, defaulted(Retention::Week)));
};

struct Ordered {
    std::string zeta;
    std::optional<std::string> alpha;
    std::optional<std::int64_t> omitted;
    std::vector<std::uint8_t> list;
    // Fields are deliberately out of alphabetical order, which lets declaration order be told from
    // sorted order. The two optional members carry different options, required and omit_if_absent.
    static constexpr auto json_record = record("Ordered", lenient, field("zeta", &Ordered::zeta), field("alpha", &Ordered::alpha, required),
                                               field("omitted", &Ordered::omitted, omit_if_absent),
                                               field("list", &Ordered::list));
};

}  // namespace test_records

}  // namespace vestral::json
