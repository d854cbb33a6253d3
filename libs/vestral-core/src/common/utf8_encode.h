#pragma once
#include <string>

namespace vestral {

// Appends the UTF-8 form of one scalar value (the caller has checked it is one).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace vestral
