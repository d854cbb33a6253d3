#pragma once
// The parsed JSON value tree. Numbers keep the kind the text gave them: an unsigned integer,
// a negative integer, or a double (fraction, exponent, out-of-range integers and -0).
// Objects hold each key once and iterate in ascending byte order of the key.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vestral::json {

class Number {
public:
    enum class Kind : std::uint8_t { U64, I64, F64 };

    constexpr Number() = default;
    static constexpr Number from_u64(std::uint64_t v) {
        Number n;
        n.kind_ = Kind::U64;
        n.u_ = v;
        return n;
    }
    // Non-negative values are held as unsigned, as the parser would.
    static constexpr Number from_i64(std::int64_t v) {
        if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
        Number n;
        n.kind_ = Kind::I64;
        n.i_ = v;
        return n;
    }
    static constexpr Number from_f64(double v) {
        Number n;
        n.kind_ = Kind::F64;
        n.f_ = v;
        return n;
    }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint64_t u64() const { return u_; }
    constexpr std::int64_t i64() const { return i_; }
    constexpr double f64() const { return f_; }
    // The value as a double, whatever the kind.
    constexpr double to_f64() const {
        switch (kind_) {
            case Kind::U64: return static_cast<double>(u_);
            case Kind::I64: return static_cast<double>(i_);
            case Kind::F64: return f_;
        }
        return f_;
    }

    friend constexpr bool operator==(const Number& a, const Number& b) {
        if (a.kind_ != b.kind_) return false;
        switch (a.kind_) {
            case Kind::U64: return a.u_ == b.u_;
            case Kind::I64: return a.i_ == b.i_;
            case Kind::F64: return a.f_ == b.f_;
        }
        return false;
    }

private:
    Kind kind_ = Kind::U64;
    union {
        std::uint64_t u_ = 0;
        std::int64_t i_;
        double f_;
    };
};

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(Number n) : v_(n) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) {
        if constexpr (std::is_signed_v<I>) {
            v_ = Number::from_i64(i);
        } else {
            v_ = Number::from_u64(i);
        }
    }
    Value(double d) : v_(Number::from_f64(d)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    const Number* as_number() const { return std::get_if<Number>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    Object* as_object() { return std::get_if<Object>(&v_); }

    // The member under key of an object; null for a missing key or a non-object.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// How a refused value is named in "invalid type" texts: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace vestral::json
