#pragma once
// Records declare their JSON mapping once; decoding (from a parsed value or straight from
// text) and encoding both follow from that declaration.
//
//   enum class Theme { Light, Dark, System };
//   // Value names in declaration order; the first name of a value is the one written.
//   constexpr auto json_variants(Theme) {
//       return std::array<json::Variant<Theme>, 3>{{
//           {"light", Theme::Light}, {"dark", Theme::Dark}, {"system", Theme::System}}};
//   }
//
//   struct Selection {
//       std::string id;                       // required
//       std::optional<std::uint64_t> revision; // optional: absent or null is nullopt
//       Theme theme = Theme::System;          // defaulted
//       std::vector<std::string> tags;        // defaulted to empty
//       std::optional<std::string> note;      // optional, left out when written absent
//
//       static constexpr auto json_record = json::record(
//           "Selection", json::strict,
//           json::field("id", &Selection::id),
//           json::field("revision", &Selection::revision),
//           json::field("theme", &Selection::theme, json::defaulted(Theme::System)),
//           json::field("tags", &Selection::tags, json::defaulted()),
//           json::field("note", &Selection::note, json::omit_if_absent));
//   };
//
//   json::Result<Selection> a = json::from_value<Selection>(value);  // errors without position
//   json::Result<Selection> b = json::from_text<Selection>(text);    // "... at line L column C"
//   std::string out = json::to_text(selection, json::Style::Pretty);
//
// Field options: `defaulted()` (value-initialised), `defaulted(v)` (a value, or a callable
// returning one), `required` (an optional member whose key must still be present),
// `omit_if_absent` (an absent optional is not written), `omit_if_empty` (an empty container is
// not written), `alias("older_key")` (a second key name read into the field), `with<SomeCodec>` (another codec, e.g. `UsizeCodec`, or
// `OptionalCodec<UsizeCodec>` for an optional member). Custom kinds specialise `Codec<T>` with
// `from_value`, `from_text` and `write`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace vestral::json {

template <class T>
struct Codec;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };
// Lenient records skip undeclared keys; strict records refuse the first one.
enum class Unknown : std::uint8_t { Skip, Refuse };
inline constexpr Unknown lenient = Unknown::Skip;
inline constexpr Unknown strict = Unknown::Refuse;

template <class E>
struct Variant {
    std::string_view name;
    E value;
};

template <class T>
concept RecordType = requires { T::json_record; };

template <class T>
concept EnumerationType = std::is_enum_v<T> && requires(T t) { json_variants(t); };

// ---- field options ---------------------------------------------------------------------

struct NoDefault {};
template <class D>
struct Defaulted {
    D value;
};
constexpr Defaulted<NoDefault> defaulted() { return {}; }
template <class D>
constexpr Defaulted<D> defaulted(D value) {
    return {value};
}
struct OmitIfAbsent {};
inline constexpr OmitIfAbsent omit_if_absent{};
struct OmitIfEmpty {};
inline constexpr OmitIfEmpty omit_if_empty{};
struct RequiredKey {};
inline constexpr RequiredKey required{};
// A second key name read into the same field (never written); giving both is a duplicate.
struct Alias {
    std::string_view key;
};
constexpr Alias alias(std::string_view key) { return {key}; }
template <class C>
struct With {};
template <class C>
inline constexpr With<C> with{};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Resets a member to its empty state.
template <class M>
void clear(M& m) {
    if constexpr (is_optional<M>::value) {
        m.reset();
    } else {
        m = M{};
    }
}

template <class T>
struct default_of {
    using type = void;
};
template <class D>
struct default_of<Defaulted<D>> {
    using type = D;
};

template <class Fallback, class... Opts>
struct codec_of {
    using type = Fallback;
};
template <class Fallback, class C, class... Opts>
struct codec_of<Fallback, With<C>, Opts...> {
    using type = C;
};
template <class Fallback, class O, class... Opts>
struct codec_of<Fallback, O, Opts...> : codec_of<Fallback, Opts...> {};

template <class... Opts>
struct default_type {
    using type = NoDefault;
};
template <class O, class... Opts>
struct default_type<O, Opts...> {
    using type = std::conditional_t<std::is_void_v<typename default_of<O>::type>, typename default_type<Opts...>::type,
                                    typename default_of<O>::type>;
};

}  // namespace detail

template <class C, class M, class FieldCodec, class D>
struct Field {
    using owner = C;
    using member_type = M;
    using codec = FieldCodec;

    std::string_view key;
    std::string_view alias_key;
    M C::*member;
    Presence presence;
    bool omit_when_absent;
    bool omit_when_empty;
    D default_value;

    void apply_default(C& out) const {
        if constexpr (std::is_same_v<D, NoDefault>) {
            detail::clear(out.*member);
        } else if constexpr (std::is_invocable_v<const D&>) {
            out.*member = default_value();
        } else {
            out.*member = M(default_value);
        }
    }
};

template <class C, class M, class... Opts>
constexpr auto field(std::string_view key, M C::*member, Opts... opts) {
    using FieldCodec = typename detail::codec_of<Codec<M>, Opts...>::type;
    using D = typename detail::default_type<Opts...>::type;
    constexpr bool has_default = (!std::is_void_v<typename detail::default_of<Opts>::type> || ...);
    constexpr bool omit = (std::is_same_v<Opts, OmitIfAbsent> || ...);
    constexpr bool omit_empty = (std::is_same_v<Opts, OmitIfEmpty> || ...);
    constexpr bool force_required = (std::is_same_v<Opts, RequiredKey> || ...);
    static_assert(!omit || detail::is_optional<M>::value, "only optional members can be left out");
    static_assert(!omit_empty || requires(const M& m) { m.empty(); }, "only containers can be left out when empty");
    D d{};
    std::string_view alias_key;
    (
        [&](const auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (!std::is_void_v<typename detail::default_of<O>::type>) d = o.value;
            if constexpr (std::is_same_v<O, Alias>) alias_key = o.key;
        }(opts),
        ...);
    Presence p = has_default                                         ? Presence::Defaulted
                 : (detail::is_optional<M>::value && !force_required) ? Presence::Optional
                                                                      : Presence::Required;
    return Field<C, M, FieldCodec, D>{key, alias_key, member, p, omit, omit_empty, d};
}

template <class... F>
struct RecordSpec {
    static constexpr std::size_t size = sizeof...(F);
    std::string_view name;
    Unknown unknown;
    std::tuple<F...> fields;
    std::array<std::string_view, sizeof...(F)> keys;
    std::array<std::string_view, sizeof...(F)> aliases;

    std::size_t find(std::string_view key) const {
        for (std::size_t i = 0; i < size; ++i) {
            if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key)) return i;
        }
        return size;
    }
};

template <class... F>
constexpr RecordSpec<F...> record(std::string_view name, Unknown unknown, F... fields) {
    return {name, unknown, std::tuple<F...>{fields...}, {fields.key...}, {fields.alias_key...}};
}

// ---- top-level entry points -------------------------------------------------------------

template <class T>
Result<T> from_value(const Value& v) {
    T out{};
    if (auto r = Codec<T>::from_value(v, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Exactly one value; only whitespace may follow it. Under `heap_cap` the decoded value takes at
// most that many heap bytes, besides the last text it read.
template <class T>
Result<T> from_text(std::string_view text, std::uint64_t heap_cap = std::numeric_limits<std::uint64_t>::max()) {
    Reader reader(text, heap_cap);
    if (!reader.peek_token()) return std::unexpected(Reader::empty_text_error());
    T out{};
    if (auto r = Codec<T>::from_text(reader, out); !r) return std::unexpected(reader.fix(std::move(r.error())));
    if (auto r = reader.end(); !r) return std::unexpected(std::move(r.error()));
    return out;
}

template <class T>
void write_to(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
    Writer w(style);
    Codec<T>::write(w, v);
    return w.take();
}

// ---- command arguments ------------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Decodes the argument `key` of a command's argument object. `args` is null when the invoke
// carried a raw byte payload. A missing key is an error unless T is an optional. Every
// failure reads "invalid args `key` for command `command`: reason".
template <class T>
std::expected<T, std::string> command_arg(const Value* args, std::string_view command, std::string_view key) {
    if (args == nullptr) return std::unexpected(invalid_args_text(key, command, bytes_payload_text(command, key)));
    const Value* v = args->find(key);
    if (v == nullptr) {
        if constexpr (detail::is_optional<T>::value) {
            return T{};
        } else {
            return std::unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
        }
    }
    auto r = from_value<T>(*v);
    if (!r) return std::unexpected(invalid_args_text(key, command, r.error().message));
    return std::move(*r);
}

// ---- codecs of the value kinds ----------------------------------------------------------

namespace detail {

// The heap a text holds beyond its own object: none while it fits the inline buffer.
inline std::uint64_t heap_of(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }
// A tree node beyond its value: its colour and three links.
inline constexpr std::uint64_t kTreeNodeBytes = 4 * sizeof(void*);

inline Error too_many(std::size_t count, std::size_t max) {
    return invalid_length(count, "at most " + std::to_string(max) + " elements");
}

}  // namespace detail

template <>
struct Codec<std::string> {
    static Result<void> from_value(const Value& v, std::string& out) {
        if (const std::string* s = v.as_string()) {
            out = *s;
            return {};
        }
        return std::unexpected(invalid_type(describe(v), "a string"));
    }
    static Result<void> from_text(Reader& r, std::string& out) {
        auto s = r.read_string("a string");
        if (!s) return std::unexpected(std::move(s.error()));
        out = std::move(*s);
        return r.charge_heap(detail::heap_of(out));
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static Result<void> from_value(const Value& v, bool& out) {
        if (const bool* b = v.as_bool()) {
            out = *b;
            return {};
        }
        return std::unexpected(invalid_type(describe(v), "a boolean"));
    }
    static Result<void> from_text(Reader& r, bool& out) {
        auto b = r.read_bool("a boolean");
        if (!b) return std::unexpected(std::move(b.error()));
        out = *b;
        return {};
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<Value> {
    static Result<void> from_value(const Value& v, Value& out) {
        out = v;
        return {};
    }
    static Result<void> from_text(Reader& r, Value& out) {
        auto v = r.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        out = std::move(*v);
        return {};
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

// Range check of a number against an integer kind; the error has no position.
template <class I>
Result<void> integer_from_number(const Number& n, std::string_view name, I& out) {
    switch (n.kind()) {
        case Number::Kind::U64:
            if (n.u64() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return std::unexpected(invalid_value(describe_u64(n.u64()), name));
            }
            out = static_cast<I>(n.u64());
            return {};
        case Number::Kind::I64:
            if constexpr (std::is_unsigned_v<I>) {
                return std::unexpected(invalid_value(describe_i64(n.i64()), name));
            } else {
                if (n.i64() < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    return std::unexpected(invalid_value(describe_i64(n.i64()), name));
                }
                out = static_cast<I>(n.i64());
                return {};
            }
        case Number::Kind::F64: break;
    }
    return std::unexpected(invalid_type(describe_f64(n.f64()), name));
}

}  // namespace detail

// An integer kind named `Name` in error texts (u8 … u64, i8 … i64, usize).
template <class I, class Name>
struct IntegerCodec {
    static Result<void> from_value(const Value& v, I& out) {
        if (const Number* n = v.as_number()) return detail::integer_from_number(*n, Name::value, out);
        return std::unexpected(invalid_type(describe(v), Name::value));
    }
    static Result<void> from_text(Reader& r, I& out) {
        auto n = r.read_number(Name::value);
        if (!n) return std::unexpected(std::move(n.error()));
        if (auto c = detail::integer_from_number(*n, Name::value, out); !c) return std::unexpected(r.fix(std::move(c.error())));
        return {};
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_unsigned_v<I>) {
            w.u64(v);
        } else {
            w.i64(v);
        }
    }
};

namespace detail {
template <class I>
struct IntegerName {
    static constexpr std::string_view value = integer_name<I>();
};
struct UsizeName {
    static constexpr std::string_view value = "usize";
};
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> : IntegerCodec<I, detail::IntegerName<I>> {};

// std::size_t is std::uint64_t here; fields that the format calls usize opt in with
// `with<UsizeCodec>`.
using UsizeCodec = IntegerCodec<std::uint64_t, detail::UsizeName>;

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
    // A double past f32's range (at or beyond the midpoint above its largest value) would round to
    // infinity, which is written as null and never read back: it is refused. The error has no position.
    static Result<void> convert(const Number& n, F& out) {
        switch (n.kind()) {
            case Number::Kind::U64: out = static_cast<F>(n.u64()); return {};
            case Number::Kind::I64: out = static_cast<F>(n.i64()); return {};
            case Number::Kind::F64: break;
        }
        if constexpr (sizeof(F) == 4) {
            if (n.f64() >= 0x1.ffffffp127 || n.f64() <= -0x1.ffffffp127) return std::unexpected(invalid_value(describe_f64(n.f64()), name));
        }
        out = static_cast<F>(n.f64());
        return {};
    }
    static Result<void> from_value(const Value& v, F& out) {
        if (const Number* n = v.as_number()) return convert(*n, out);
        return std::unexpected(invalid_type(describe(v), name));
    }
    static Result<void> from_text(Reader& r, F& out) {
        auto n = r.read_number(name);
        if (!n) return std::unexpected(std::move(n.error()));
        if (auto c = convert(*n, out); !c) return std::unexpected(r.fix(std::move(c.error())));
        return {};
    }
    static void write(Writer& w, F v) {
        if constexpr (sizeof(F) == 4) {
            w.f32(v);
        } else {
            w.f64(static_cast<double>(v));
        }
    }
};

// An optional value whose present value another codec reads and writes; `null` is no value.
// Fields use it as `with<OptionalCodec<UsizeCodec>>`.
template <class C>
struct OptionalCodec {
    template <class T>
    static Result<void> from_value(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out.emplace();
        return C::from_value(v, *out);
    }
    template <class T>
    static Result<void> from_text(Reader& r, std::optional<T>& out) {
        auto null = r.read_null_if_present();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
            out.reset();
            return {};
        }
        out.emplace();
        return C::from_text(r, *out);
    }
    template <class T>
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            C::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

// Arrays read into a sequence container: a vector keeps every element in order; a set counts a
// repeated element once and is written in set order. More than `Max` elements are refused.
template <class Container, std::size_t Max = std::numeric_limits<std::size_t>::max()>
struct SequenceCodec {
    using T = typename Container::value_type;
    static constexpr bool kVector = requires(Container& c) { c.reserve(std::size_t{}); };
    static void add(Container& out, T&& item) {
        if constexpr (requires { out.push_back(std::move(item)); }) {
            out.push_back(std::move(item));
        } else {
            out.insert(std::move(item));
        }
    }
    static Result<void> from_value(const Value& v, Container& out) {
        const Value::Array* a = v.as_array();
        if (a == nullptr) return std::unexpected(invalid_type(describe(v), "a sequence"));
        if (a->size() > Max) return std::unexpected(detail::too_many(a->size(), Max));
        out.clear();
        if constexpr (requires { out.reserve(std::size_t{}); }) {
            // A huge array cannot make us reserve more than 1 MiB before its elements are read.
            out.reserve(std::min(a->size(), (std::size_t{1} << 20) / sizeof(T)));
        }
        for (const Value& item : *a) {
            T decoded{};
            if (auto r = Codec<T>::from_value(item, decoded); !r) return r;
            add(out, std::move(decoded));
        }
        return {};
    }
    static Result<void> from_text(Reader& r, Container& out) {
        const auto peek = r.peek_token();
        if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (*peek != '[') return std::unexpected(r.invalid_type_here("a sequence"));
        out.clear();
        if (r.heap_capped()) {
            // Counted first, so that the elements are charged and held at once, without growth.
            auto count = r.count_elements();
            if (!count) return std::unexpected(std::move(count.error()));
            if (*count > Max) return std::unexpected(r.fix(detail::too_many(*count, Max)));
            const std::uint64_t each = kVector ? sizeof(T) : sizeof(T) + detail::kTreeNodeBytes;
            if (auto c = r.charge_heap(*count * each); !c) return c;
            if constexpr (kVector) out.reserve(*count);
        }
        return r.elements([&]() -> Result<void> {
            if (out.size() == Max) return std::unexpected(detail::too_many(Max + 1, Max));
            T decoded{};
            if (auto e = Codec<T>::from_text(r, decoded); !e) return e;
            add(out, std::move(decoded));
            return {};
        });
    }
    static void write(Writer& w, const Container& v) {
        w.begin_array();
        for (const T& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};

template <class T, class Compare>
struct Codec<std::set<T, Compare>> : SequenceCodec<std::set<T, Compare>> {};

// What a map read from text does with a key it has read before. A parsed value has kept the later
// one already.
enum class RepeatedKey : std::uint8_t { KeepLater, Refuse };

// Text-keyed maps; a repeated key keeps the later value unless `Repeated` refuses it. Written in
// key order. More than `Max` keys are refused.
template <class Map, std::size_t Max = std::numeric_limits<std::size_t>::max(), RepeatedKey Repeated = RepeatedKey::KeepLater>
struct MapCodec {
    using T = typename Map::mapped_type;
    static Result<void> from_value(const Value& v, Map& out) {
        const Value::Object* o = v.as_object();
        if (o == nullptr) return std::unexpected(invalid_type(describe(v), "a map"));
        out.clear();
        for (const auto& [key, item] : *o) {
            if (out.size() == Max && !out.contains(key)) return std::unexpected(detail::too_many(Max + 1, Max));
            T decoded{};
            if (auto r = Codec<T>::from_value(item, decoded); !r) return r;
            out.insert_or_assign(key, std::move(decoded));
        }
        return {};
    }
    static Result<void> from_text(Reader& r, Map& out) {
        const auto peek = r.peek_token();
        if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (*peek != '{') return std::unexpected(r.invalid_type_here("a map"));
        out.clear();
        const auto member = [&](std::string key) -> Result<void> {
            if (out.size() == Max && !out.contains(key)) return std::unexpected(detail::too_many(Max + 1, Max));
            const std::uint64_t node = sizeof(typename Map::value_type) + detail::kTreeNodeBytes + detail::heap_of(key);
            if (auto c = r.charge_heap(node); !c) return c;
            T decoded{};
            if (auto e = Codec<T>::from_text(r, decoded); !e) return e;
            out.insert_or_assign(std::move(key), std::move(decoded));
            return {};
        };
        // Refused before its colon, a repeat is placed as a record's repeated field is.
        return r.members(member, [&](const std::string& key) -> Result<void> {
            if (Repeated == RepeatedKey::Refuse && out.contains(key)) return std::unexpected(duplicate_field(key));
            return {};
        });
    }
    static void write(Writer& w, const Map& v) {
        w.begin_object();
        for (const auto& [key, item] : v) {
            w.key(key);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
};

template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> : MapCodec<std::map<std::string, T, Compare>> {};

// ---- enumerations -----------------------------------------------------------------------

template <EnumerationType E>
struct Codec<E> {
    static constexpr auto variants = json_variants(E{});
    static constexpr auto names = [] {
        std::array<std::string_view, variants.size()> out{};
        for (std::size_t i = 0; i < variants.size(); ++i) out[i] = variants[i].name;
        return out;
    }();

    static Result<void> by_name(std::string_view name, E& out) {
        for (const auto& v : variants) {
            if (v.name == name) {
                out = v.value;
                return {};
            }
        }
        return std::unexpected(unknown_variant(name, names));
    }
    static Result<void> from_value(const Value& v, E& out) {
        if (const std::string* s = v.as_string()) return by_name(*s, out);
        if (const Value::Object* o = v.as_object()) {
            if (o->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
            const auto& [key, content] = *o->begin();
            if (auto r = by_name(key, out); !r) return r;
            if (!content.is_null()) return std::unexpected(invalid_type(describe(content), "unit"));
            return {};
        }
        return std::unexpected(invalid_type(describe(v), "string or map"));
    }
    static Result<void> from_text(Reader& r, E& out) {
        const auto peek = r.peek_token();
        if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (*peek == '"') {
            auto s = r.read_string("variant identifier");
            if (!s) return std::unexpected(std::move(s.error()));
            if (auto v = by_name(*s, out); !v) return std::unexpected(r.fix(std::move(v.error())));
            return {};
        }
        if (*peek != '{') return std::unexpected(r.peek_error("expected value"));
        if (auto d = r.enter(); !d) return d;
        r.eat();
        auto s = r.read_string("variant identifier");
        if (!s) return std::unexpected(std::move(s.error()));
        if (auto v = by_name(*s, out); !v) return std::unexpected(r.fix(std::move(v.error())));
        return r.finish_unit_variant();
    }
    static void write(Writer& w, E v) {
        for (const auto& variant : variants) {
            if (variant.value == v) {
                w.string(variant.name);
                return;
            }
        }
        w.null();
    }
};

// ---- records ----------------------------------------------------------------------------

namespace detail {

template <std::size_t I = 0, class Tuple, class F>
Result<void> with_field(const Tuple& fields, std::size_t index, F&& f) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        if (index == I) return f(std::get<I>(fields));
        return with_field<I + 1>(fields, index, std::forward<F>(f));
    } else {
        return {};
    }
}

template <class T, std::size_t N>
Result<void> finish_record(T& out, const std::array<bool, N>& filled) {
    constexpr auto& spec = T::json_record;
    for (std::size_t i = 0; i < N; ++i) {
        if (filled[i]) continue;
        auto r = with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
            switch (f.presence) {
                case Presence::Required: return std::unexpected(missing_field(f.key));
                case Presence::Optional: clear(out.*f.member); return {};
                case Presence::Defaulted: f.apply_default(out); return {};
            }
            return {};
        });
        if (!r) return r;
    }
    return {};
}

}  // namespace detail

// Object form over entries (key, value) in the given order: a parsed object's byte order,
// or the text order of entries collected by a caller. Repeated keys are refused.
template <RecordType T, class Entries>
Result<void> record_from_entries(const Entries& entries, T& out) {
    constexpr auto& spec = T::json_record;
    std::array<bool, spec.size> filled{};
    for (const auto& [key, value] : entries) {
        const std::size_t i = spec.find(key);
        if (i == spec.size) {
            if (spec.unknown == Unknown::Refuse) return std::unexpected(unknown_field(key, spec.keys));
            continue;
        }
        if (filled[i]) return std::unexpected(duplicate_field(spec.keys[i]));
        auto r = detail::with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
            using F = std::decay_t<decltype(f)>;
            return F::codec::from_value(value, out.*f.member);
        });
        if (!r) return r;
        filled[i] = true;
    }
    return detail::finish_record(out, filled);
}

template <RecordType T>
struct Codec<T> {
    static constexpr auto& spec = T::json_record;

    static std::string expecting() { return "struct " + std::string(spec.name); }

    static Result<void> from_value(const Value& v, T& out) {
        if (const Value::Object* o = v.as_object()) return record_from_entries(*o, out);
        if (const Value::Array* a = v.as_array()) {
            for (std::size_t i = 0; i < spec.size; ++i) {
                auto r = detail::with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
                    using F = std::decay_t<decltype(f)>;
                    if (i < a->size()) return F::codec::from_value((*a)[i], out.*f.member);
                    if (f.presence == Presence::Defaulted) {
                        f.apply_default(out);
                        return {};
                    }
                    return std::unexpected(invalid_length(i, struct_with_elements(spec.name, spec.size)));
                });
                if (!r) return r;
            }
            if (a->size() > spec.size) return std::unexpected(invalid_length(a->size(), "fewer elements in array"));
            return {};
        }
        return std::unexpected(invalid_type(describe(v), expecting()));
    }

    static Result<void> from_text(Reader& r, T& out) {
        const auto peek = r.peek_token();
        if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (*peek == '{') return r.map([&] { return object_from_text(r, out); });
        if (*peek == '[') return r.seq([&] { return sequence_from_text(r, out); });
        return std::unexpected(r.invalid_type_here(expecting()));
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        using F = std::decay_t<decltype(f)>;
                        if (f.omit_when_absent) {
                            if constexpr (detail::is_optional<typename F::member_type>::value) {
                                if (!(v.*f.member).has_value()) return;
                            }
                        }
                        if (f.omit_when_empty) {
                            if constexpr (requires { (v.*f.member).empty(); }) {
                                if ((v.*f.member).empty()) return;
                            }
                        }
                        w.key(f.key);
                        F::codec::write(w, v.*f.member);
                    }(),
                    ...);
            },
            spec.fields);
        w.end_object();
    }

private:
    static Result<void> object_from_text(Reader& r, T& out) {
        std::array<bool, spec.size> filled{};
        bool first = true;
        for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            const std::size_t i = spec.find(**key);
            if (i == spec.size) {
                if (spec.unknown == Unknown::Refuse) return std::unexpected(unknown_field(**key, spec.keys));
                if (auto c = r.object_colon(); !c) return c;
                if (auto s = r.ignore_value(); !s) return s;
                continue;
            }
            if (filled[i]) return std::unexpected(duplicate_field(spec.keys[i]));
            if (auto c = r.object_colon(); !c) return c;
            auto d = detail::with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
                using F = std::decay_t<decltype(f)>;
                return F::codec::from_text(r, out.*f.member);
            });
            if (!d) return d;
            filled[i] = true;
        }
        return detail::finish_record(out, filled);
    }

    static Result<void> sequence_from_text(Reader& r, T& out) {
        bool first = true;
        for (std::size_t i = 0; i < spec.size; ++i) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            auto d = detail::with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
                using F = std::decay_t<decltype(f)>;
                if (*more) return F::codec::from_text(r, out.*f.member);
                if (f.presence == Presence::Defaulted) {
                    f.apply_default(out);
                    return {};
                }
                return std::unexpected(invalid_length(i, struct_with_elements(spec.name, spec.size)));
            });
            if (!d) return d;
        }
        return {};
    }
};

}  // namespace vestral::json
