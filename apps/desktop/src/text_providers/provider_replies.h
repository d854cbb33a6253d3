#pragma once
// Where each provider's reply holds the text, and the entity decoding of Google's replies.
#include <string>
#include <string_view>

#include "text_providers/text_provider_error.h"

namespace vestral::text_providers {

// Ten whole-text replacements in a fixed order; "&amp;" comes last, so it never forms a new entity.
std::string decode_html_entities(std::string text);

Outcome<std::string> parse_google_response(std::string_view body, bool official);
Outcome<std::string> parse_microsoft_response(std::string_view body);
Outcome<std::string> parse_openai_compatible_response(std::string_view body);

}  // namespace vestral::text_providers
