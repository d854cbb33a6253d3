#pragma once
// What a transformation request must satisfy before anything is sent, the instruction a chat
// model gets, and the language codes as Google and Microsoft spell them.
#include <string>
#include <string_view>

#include "records/text_transform_request.h"
#include "text_providers/text_provider_error.h"

namespace vestral::text_providers {

using desktop::TextProvider;
using desktop::TextTransformRequest;

enum class TextOperation : unsigned char { Translate, Polish };

inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::size_t kMaxOutputBytes = 262144;

Outcome<void> validate_text_transform_request(const TextTransformRequest& request, TextOperation operation);

Outcome<std::string> text_provider_prompt(const TextTransformRequest& request, TextOperation operation);

std::string google_language_code(std::string_view code);
std::string microsoft_language_code(std::string_view code);

// "google", "microsoft" or "openai_compatible".
std::string_view provider_name(TextProvider provider);

}  // namespace vestral::text_providers
