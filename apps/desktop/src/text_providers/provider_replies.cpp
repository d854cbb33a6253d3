/*
 * Pulls the translated text out of the JSON bodies of three provider formats. Each parser has the
 * body parsed once, with duplicate keys refused, and then takes text from a fixed place in the
 * tree. A missing, mistyped or empty text gives the same invalid_response error, which names the
 * provider but repeats nothing from the body. Only Google replies are entity-decoded.
 */
#include "text_providers/provider_replies.h"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <variant>

#include "json/reader.h"
#include "records/text_provider_records.h"

namespace vestral::text_providers {

namespace {

TextProviderError invalid_response(std::string_view provider) {
    return provider_error("invalid_response", fmt::format("{} returned an invalid response.", provider));
}

// A key given twice reads two ways, by which copy a reader keeps: such a reply is no answer.
std::optional<json::Value> parse_reply(std::string_view body) {
    if (!json::check_unique_keys(body)) return std::nullopt;
    auto root = json::parse(body);
    if (!root) return std::nullopt;
    return std::move(*root);
}

using Step = std::variant<std::string_view, std::size_t>;

// The value a JSON pointer of object keys and array indices names, or null.
const json::Value* at(const json::Value& root, std::initializer_list<Step> steps) {
    const json::Value* v = &root;
    for (const Step& step : steps) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            v = v->find(*key);
        } else {
            const json::Value::Array* a = v->as_array();
            const std::size_t i = std::get<std::size_t>(step);
            // A value that is not an array, or an index past its end, ends the walk with null
            // instead of reading out of bounds.
            v = a != nullptr && i < a->size() ? &(*a)[i] : nullptr;
        }
        if (v == nullptr) return nullptr;
    }
    return v;
}

Outcome<std::string> non_empty_string_at(std::string_view body, std::string_view provider, std::initializer_list<Step> steps) {
    auto root = parse_reply(body);
    if (!root) return std::unexpected(invalid_response(provider));
    const json::Value* v = at(*root, steps);
    const std::string* text = v != nullptr ? v->as_string() : nullptr;
    if (text == nullptr || text->empty()) return std::unexpected(invalid_response(provider));
    // Returned as a copy, because the parsed tree that holds the string is gone when the function
    // returns.
    return *text;
}

// The search resumes after the inserted text, so a replacement is not scanned again. from must not
// be empty, as an empty match would be found without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string decode_html_entities(std::string text) {
    static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&#34;", "\""}, {"&#38;", "&"}, {"&#60;", "<"},
        {"&#62;", ">"},   {"&#160;", " "}, {"&lt;", "<"},  {"&gt;", ">"},  {"&amp;", "&"},
    };
    // The steps run in table order with &amp; last, so "&amp;lt;" becomes the literal "&lt;" and
    // is not decoded a second time to "<".
    for (const auto& [from, to] : kSteps) replace_all(text, from, to);
    return text;
}

// The flag picks the expected shape: an object with the text under
// data.translations[0].translatedText, or a bare array whose pieces are joined.
Outcome<std::string> parse_google_response(std::string_view body, bool official) {
    std::string text;
    if (official) {
        auto found = non_empty_string_at(body, "Google", {"data", "translations", std::size_t{0}, "translatedText"});
        if (!found) return found;
        text = std::move(*found);
    } else {
        auto root = parse_reply(body);
        // One null covers both a body that did not parse and a root that is not an array. The
        // pointer refers into root, which must stay alive until the text is joined.
        const json::Value::Array* elements = root ? root->as_array() : nullptr;
        if (elements == nullptr) return std::unexpected(invalid_response("Google"));
        text = desktop::join_array_reply_text(*elements);
    }
    text = decode_html_entities(std::move(text));
    // Decoding puts one character in place of each entity, so it cannot empty a text; this catches
    // an array that joined to nothing.
    if (text.empty()) return std::unexpected(invalid_response("Google"));
    return text;
}

// The root is an array here: [{"translations":[{"text":"Hallo"}]}] gives Hallo. Further results or
// translations are ignored.
Outcome<std::string> parse_microsoft_response(std::string_view body) {
    return non_empty_string_at(body, "Microsoft", {std::size_t{0}, "translations", std::size_t{0}, "text"});
}

// Reads the first choice only; a null content is not a string and so counts as an invalid
// response.
Outcome<std::string> parse_openai_compatible_response(std::string_view body) {
    return non_empty_string_at(body, "OpenAI-compatible", {"choices", std::size_t{0}, "message", "content"});
}

}  // namespace vestral::text_providers
