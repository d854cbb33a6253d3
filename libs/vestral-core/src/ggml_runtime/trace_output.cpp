#include "ggml_runtime/trace_output.h"

#include <unistd.h>

#include <string>

#include "common/fd_io.h"

namespace vestral::ggml_runtime {

void write_trace_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)write_all(STDERR_FILENO, text);  // a failed trace write is dropped
}

}  // namespace vestral::ggml_runtime
