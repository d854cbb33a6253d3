#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vestral {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD (the
// replacement practice of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);
// A path as text for messages: its bytes, made valid UTF-8.
inline std::string utf8_lossy_path(const std::filesystem::path& path) { return utf8_lossy(std::string_view(path.native())); }

}  // namespace vestral
