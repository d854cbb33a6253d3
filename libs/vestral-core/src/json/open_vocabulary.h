#pragma once
// Vocabularies that later publications may extend: any string reads, and a word this build does
// not know becomes the kind's unrecognised value instead of failing, so that only the code that
// uses the value refuses it, where it matters. The object form {"word": null} reads the same way.
// Any other JSON value fails with "expected value".
//
//   struct VendorWords {
//       static constexpr std::array<Variant<Vendor>, 2> known{{{"cpu", Vendor::Cpu}, {"cuda", Vendor::Cuda}}};
//       static constexpr Variant<Vendor> unrecognised{"unknown", Vendor::Unrecognized};
//   };
//   template <> struct Codec<Vendor> : OpenVocabularyCodec<Vendor, VendorWords> {};
#include <string_view>

#include "json/record.h"

namespace vestral::json {

template <class E, class Words>
struct OpenVocabularyCodec {
    static constexpr E named(std::string_view word) {
        for (const auto& w : Words::known) {
            if (w.name == word) return w.value;
        }
        return Words::unrecognised.value;
    }

    // The unrecognised value has a name of its own, used wherever the value is shown or hashed.
    static constexpr std::string_view name_of(E value) {
        for (const auto& w : Words::known) {
            if (w.value == value) return w.name;
        }
        return Words::unrecognised.name;
    }

    static Result<void> from_value(const Value& v, E& out) {
        if (const std::string* s = v.as_string()) {
            out = named(*s);
            return {};
        }
        if (const Value::Object* o = v.as_object(); o != nullptr && o->size() == 1) {
            const auto& [word, content] = *o->begin();
            if (!content.is_null()) return std::unexpected(invalid_type(describe(content), "unit"));
            out = named(word);
            return {};
        }
        return std::unexpected(custom_error("expected value"));
    }

    static Result<void> from_text(Reader& r, E& out) {
        const auto peek = r.peek_token();
        if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (*peek == '"') {
            auto word = r.read_string("variant identifier");
            if (!word) return std::unexpected(std::move(word.error()));
            out = named(*word);
            return {};
        }
        if (*peek != '{') return std::unexpected(r.peek_error("expected value"));
        if (auto d = r.enter(); !d) return d;
        r.eat();
        auto word = r.read_string("variant identifier");
        if (!word) return std::unexpected(std::move(word.error()));
        out = named(*word);
        return r.finish_unit_variant();
    }

    static void write(Writer& w, E value) { w.string(name_of(value)); }
};

}  // namespace vestral::json
