/*
 * Reads a tagged preference, as object or array, into a variant index and the variant's undecoded
 * data. One read_tagged overload walks a parsed value, the other a token stream; both end in
 * finish for objects and in from_elements for arrays, so the rules for data stay the same. The
 * index refers to the caller's `form.variants`, so the order of that list is part of the contract.
 * Decoding the data and checking its type is left to the caller.
 */
#include "pull/tagged_preference_json.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace vestral::pull {

namespace {

using json::Result;
using json::Value;
using Entries = std::vector<std::pair<std::string, Value>>;

std::string expecting(const TaggedForm& form) { return "internally tagged enum " + std::string(form.name); }

// Tags match byte for byte, and the first match wins. A miss lists the form's tags in the error.
Result<std::size_t> variant_named(const TaggedForm& form, std::string_view name) {
    for (std::size_t i = 0; i < form.variants.size(); ++i) {
        if (form.variants[i].tag == name) return i;
    }
    std::vector<std::string_view> tags;
    for (const auto& v : form.variants) tags.push_back(v.tag);
    return std::unexpected(json::unknown_variant(name, tags));
}

Result<std::size_t> variant_of(const TaggedForm& form, const Value& tag) {
    const std::string* name = tag.as_string();
    if (name == nullptr) return std::unexpected(json::invalid_type(json::describe(tag), "variant identifier"));
    return variant_named(form, *name);
}

// The held-back keys of an object: the variant's data key must appear once; others are ignored.
Result<TaggedRead> finish(const TaggedForm& form, std::optional<std::size_t> variant, const Entries& rest) {
    // The tag is checked before the data, so both `{}` and `{"quant":"q8"}` fail on the missing
    // `mode`.
    if (!variant) return std::unexpected(json::missing_field("mode"));
    std::string_view key = form.variants[*variant].data_key;
    TaggedRead out{*variant, std::nullopt};
    // A variant without a data key ignores whatever else the object held:
    // `{"mode":"auto","quant":"q8"}` reads as auto with no data.
    if (key.empty()) return out;
    for (const auto& [k, value] : rest) {
        if (k != key) continue;
        // From a stream, a second `quant` beside `"mode":"pinned"` fails here, while a repeated
        // unrelated key passes.
        if (out.data) return std::unexpected(json::duplicate_field(key));
        out.data = value;
    }
    if (!out.data) return std::unexpected(json::missing_field(key));
    return out;
}

Result<TaggedRead> from_elements(const TaggedForm& form, const Value::Array& items) {
    if (items.empty()) return std::unexpected(json::invalid_length(0, expecting(form)));
    auto variant = variant_of(form, items[0]);
    if (!variant) return std::unexpected(std::move(variant.error()));
    const TaggedVariant& chosen = form.variants[*variant];
    TaggedRead out{*variant, std::nullopt};
    // A variant carries one value at most: a further one would be read as if it were not there.
    const std::size_t used = chosen.data_key.empty() ? 1 : 2;
    // For the quant form, `["auto"]` and `["pinned","q8"]` fit, while `["auto","q8"]` has 2
    // elements where 1 is allowed.
    if (items.size() > used) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array"));
    if (chosen.data_key.empty()) return out;
    // `["pinned"]` ends here. The reported 0 counts the elements after the tag, as does the `1
    // element` in the text.
    if (items.size() < 2) {
        return std::unexpected(json::invalid_length(
            0, "struct variant " + std::string(form.name) + "::" + std::string(chosen.variant_name) + " with 1 element"));
    }
    out.data = items[1];
    return out;
}

}  // namespace

Result<TaggedRead> read_tagged(const TaggedForm& form, const Value& v) {
    if (const Value::Array* items = v.as_array()) return from_elements(form, *items);
    const Value::Object* object = v.as_object();
    if (object == nullptr) return std::unexpected(json::invalid_type(json::describe(v), expecting(form)));
    std::optional<std::size_t> variant;
    // The data key is unknown until the tag is seen, so other entries are collected first and
    // matched in finish.
    Entries rest;
    for (const auto& [key, value] : *object) {
        if (key != "mode") {
            rest.emplace_back(key, value);
            continue;
        }
        auto found = variant_of(form, value);
        if (!found) return std::unexpected(std::move(found.error()));
        variant = *found;
    }
    return finish(form, variant, rest);
}

Result<TaggedRead> read_tagged(const TaggedForm& form, json::Reader& r) {
    const auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*peek == '[') {
        auto v = r.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        // The token was `[`, so the parsed value is an array and the pointer can be followed.
        auto out = from_elements(form, *v->as_array());
        if (!out) return std::unexpected(r.fix(std::move(out.error())));
        return out;
    }
    if (*peek != '{') return std::unexpected(r.invalid_type_here(expecting(form)));
    // The callback below returns only success or an error, so the result leaves it through this
    // variable, which is set once finish has succeeded.
    TaggedRead result;
    auto read = r.map([&]() -> Result<void> {
        std::optional<std::size_t> variant;
        Entries rest;
        bool first = true;
        for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            // A successful read without a key marks the end of the object.
            if (!*key) break;
            if (auto c = r.object_colon(); !c) return c;
            if (**key != "mode") {
                auto value = r.parse_value();
                if (!value) return std::unexpected(std::move(value.error()));
                rest.emplace_back(std::move(**key), std::move(*value));
                continue;
            }
            // A second `mode` fails even when it repeats the same tag. The test stands before the
            // value is read, so the error is placed at the key's value.
            if (variant) return std::unexpected(r.fix(json::duplicate_field("mode")));
            auto name = r.read_string("variant identifier");
            if (!name) return std::unexpected(std::move(name.error()));
            auto found = variant_named(form, *name);
            if (!found) return std::unexpected(r.fix(std::move(found.error())));
            variant = *found;
        }
        // For `{"quant":"q8","mode":"pinned"}`, `rest` holds the quant and `variant` is 1 by now,
        // so finish can pair them.
        auto done = finish(form, variant, rest);
        if (!done) return std::unexpected(std::move(done.error()));
        result = std::move(*done);
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return result;
}

}  // namespace vestral::pull
