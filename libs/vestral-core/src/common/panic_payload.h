#pragma once
#include <exception>
#include <string>

namespace vestral {

// The text of a caught failure: `what()` of a std::exception, a thrown text as it is, else
// "<non-string panic payload>".
std::string panic_payload_message(const std::exception_ptr& payload);

}  // namespace vestral
