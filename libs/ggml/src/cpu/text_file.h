// The whole text of a small system file (/proc, /sys), or none when it cannot be read.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ggml_cpu {

inline std::optional<std::string> read_text(const std::string & path) {
    std::ifstream f(path);
    if (!f) {
        return std::nullopt;
    }
    std::stringstream buf;
    buf << f.rdbuf();
    return f.bad() ? std::nullopt : std::optional(buf.str());
}

} // namespace ggml_cpu
