/*
 * Builds JSON text in one growing string, either from a stream of calls or by walking a whole
 * Value. Scalars and opening brackets first go through before_value, which writes the comma and
 * line break that are due; a stack with one level per open container remembers whether it has
 * members yet. key does that work itself for an object member and sets after_key_, so that the
 * value after it adds no second separator. Nesting is not checked: key and the closing calls need
 * an open container, and an object's values need a key first.
 */
#include "json/writer.h"

#include <charconv>

#include "common/utf8_decode.h"
#include "json/number_format.h"

namespace vestral::json {

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// A value that follows a key stays on the key's line, so the flag is used up and nothing is
// written. In an array of 1 and 2, the first value sets has_members and the second one writes the
// comma.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.has_members) out_ += ',';
    level.has_members = true;
    if (style_ == Style::Pretty) newline_indent(levels_.size());
}

void Writer::key(std::string_view k) {
    Level& level = levels_.back();
    if (level.has_members) out_ += ',';
    level.has_members = true;
    if (style_ == Style::Pretty) newline_indent(levels_.size());
    append_escaped(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::close(char bracket) {
    // Read before the pop, which destroys the level. The line break uses the depth after the pop,
    // so the bracket lines up with the line that opened the container.
    const bool had_members = levels_.back().has_members;
    levels_.pop_back();
    if (style_ == Style::Pretty && had_members) newline_indent(levels_.size());
    out_ += bracket;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({});
}

void Writer::end_array() { close(']'); }

void Writer::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back({});
}

void Writer::end_object() { close('}'); }

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
    before_value();
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room and its error code can be dropped.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
}

void Writer::f64(double v) {
    before_value();
    out_ += format_f64(v);
}

void Writer::f32(float v) {
    before_value();
    out_ += format_f32(v);
}

void Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null(); return;
        case Value::Kind::Bool: boolean(*v.as_bool()); return;
        case Value::Kind::Number: {
            const Number& n = *v.as_number();
            switch (n.kind()) {
                case Number::Kind::U64: u64(n.u64()); return;
                case Number::Kind::I64: i64(n.i64()); return;
                case Number::Kind::F64: f64(n.f64()); return;
            }
            return;
        }
        case Value::Kind::String: string(*v.as_string()); return;
        case Value::Kind::Array:
            begin_array();
            for (const Value& item : *v.as_array()) value(item);
            end_array();
            return;
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, item] : *v.as_object()) {
                key(k);
                value(item);
            }
            end_object();
            return;
    }
}

std::string write(const Value& v, Style style) {
    Writer w(style);
    w.value(v);
    return w.take();
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. Plain bytes are left to gather and are appended in one
    // piece when an escape, a replacement or the end is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Bytes that are not UTF-8 would make the whole text unreadable as JSON.
            const Utf8Unit unit = decode_utf8(s, i);
            if (!unit.well_formed) {
                out.append(s.substr(run, i - run));
                out += "\xEF\xBF\xBD";
                run = i + unit.length;
            }
            // The loop's own increment supplies the last step of the unit.
            i += unit.length - 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

}  // namespace vestral::json
