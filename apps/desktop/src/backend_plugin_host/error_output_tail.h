#pragma once
// What a controller's error output is kept for: its last line (the message quotes it) and whether
// the whole output was UTF-8, in bounded memory however much the controller writes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vestral::backend_plugin_host {

// A longer last line is kept up to this many bytes, cut at a character.
inline constexpr std::size_t kMaxErrorLineBytes = 64u << 10;

class ErrorOutputTail {
public:
    void append(std::string_view bytes);
    // From the start of the last line (the one before a final newline) to the end; empty when
    // any of the output was not valid UTF-8.
    std::string finish() &&;

private:
    void check(std::string_view bytes);

    std::string tail_;
    std::string carry_;  // an unfinished character at the end of the last read
    bool valid_ = true;
};

}  // namespace vestral::backend_plugin_host
