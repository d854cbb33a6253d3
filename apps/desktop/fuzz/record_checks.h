#pragma once
// What every decoded desktop record must hold, for the records fuzz targets: its numbers are finite
// (JSON has no other, and one would be written as null), and its written form reads back, from
// text and from its parsed value, to the same record.
#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "records/derived_text_content.h"

namespace vestral::fuzz {

[[noreturn]] inline void broken() { __builtin_trap(); }

template <class T>
bool finite(const T& value);

template <class T>
bool finite_items(const T& items) {
    for (const auto& item : items) {
        if (!finite(item)) return false;
    }
    return true;
}

template <class T>
bool finite(const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(value);
    } else if constexpr (requires { value.has_value(); *value; }) {
        return !value || finite(*value);
    } else if constexpr (requires { value.begin(); value.end(); } && !std::is_same_v<T, std::string>) {
        return finite_items(value);
    } else if constexpr (requires { value.first; value.second; }) {
        return finite(value.second);
    } else if constexpr (std::is_same_v<T, desktop::DerivedTextContent>) {
        return finite(desktop::derived_text_content_wire(value));
    } else if constexpr (json::RecordType<T>) {
        return std::apply([&](const auto&... field) { return (finite(value.*field.member) && ...); }, T::json_record.fields);
    } else {
        return true;
    }
}

// Field by field, so that a writer that loses a value where a second writing loses nothing more
// is still caught; zeros keep their sign.
template <class T>
bool same(const T& a, const T& b);

template <class T>
bool same_items(const T& a, const T& b) {
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
        if (!same(*i, *j)) return false;
    }
    return i == a.end() && j == b.end();
}

template <class T>
bool same(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a == b && std::signbit(a) == std::signbit(b);
    } else if constexpr (requires { a.has_value(); *a; }) {
        return a.has_value() == b.has_value() && (!a || same(*a, *b));
    } else if constexpr (requires { a.begin(); a.end(); } && !std::is_same_v<T, std::string>) {
        return same_items(a, b);
    } else if constexpr (requires { a.first; a.second; }) {
        return a.first == b.first && same(a.second, b.second);
    } else if constexpr (std::is_same_v<T, desktop::DerivedTextContent>) {
        return same(desktop::derived_text_content_wire(a), desktop::derived_text_content_wire(b));
    } else if constexpr (json::RecordType<T>) {
        return std::apply([&](const auto&... field) { return (same(a.*field.member, b.*field.member) && ...); }, T::json_record.fields);
    } else {
        return a == b;
    }
}

template <class T>
void check_written(const T& record) {
    if (!finite(record)) broken();
    const std::string written = json::to_text(record);
    auto from_text = json::from_text<T>(written);
    if (!from_text || !same(*from_text, record)) broken();
    auto parsed = json::parse(written);
    if (!parsed) broken();
    auto from_value = json::from_value<T>(*parsed);
    if (!from_value || !same(*from_value, record)) broken();
}

}  // namespace vestral::fuzz
