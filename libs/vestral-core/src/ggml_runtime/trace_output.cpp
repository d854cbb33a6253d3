#include "ggml_runtime/trace_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vestral::ggml_runtime {

void write_trace_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace vestral::ggml_runtime
